#include "app/window_handlers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "signin/signin.hpp"

namespace tarnik {
namespace {

class RecordingWindow : public AppWindow {
public:
    void show() override { ops.emplace_back("show"); }
    void hide() override { ops.emplace_back("hide"); }
    void minimize() override { ops.emplace_back("minimize"); }
    void unminimize() override { ops.emplace_back("unminimize"); }
    void set_focus() override { ops.emplace_back("focus"); }
    std::vector<std::string> ops;
};

class OneWindow : public WindowHost {
public:
    AppWindow* find_window(std::string_view label) override { return label == kMainWindow ? &window : nullptr; }
    RecordingWindow window;
};

using Ops = std::vector<std::string>;

TEST(CloseRequest, HidesTheWindowOnlyWhileATrayHostShowsTheIconAndMinimisesItOtherwise) {
    const struct {
        bool tray_shown;
        Ops expected;
    } cases[] = {{true, {"hide"}}, {false, {"minimize"}}};
    for (const auto& c : cases) {
        RecordingWindow window;
        on_close_requested(window, c.tray_shown);
        EXPECT_EQ(window.ops, c.expected) << "tray shown: " << c.tray_shown;
    }
}

TEST(TrayPointerEvents, ADoubleClickOrAHostsActivationShowsAndFocusesTheWindowAndNothingElseDoes) {
    const struct {
        TrayPointer event;
        Ops expected;
    } cases[] = {
        {TrayPointer::double_click, {"show", "focus"}},
        {TrayPointer::activate, {"show", "focus"}},
        {TrayPointer::single_click, {}},
        {TrayPointer::enter, {}},
        {TrayPointer::move, {}},
        {TrayPointer::leave, {}},
    };
    for (const auto& c : cases) {
        OneWindow windows;
        on_tray_pointer(c.event, windows);
        EXPECT_EQ(windows.window.ops, c.expected) << "event " << static_cast<int>(c.event);
    }
}

TEST(TrayHostChange, AHostThatGoesWhileTheWindowIsHiddenBringsItBackMinimisedAndNothingElseMovesIt) {
    const struct {
        bool shown, window_shown;
        Ops expected;
    } cases[] = {
        {false, false, {"minimize", "show"}},
        {false, true, {}},
        {true, false, {}},
        {true, true, {}},
    };
    for (const auto& c : cases) {
        OneWindow windows;
        on_tray_host_change(c.shown, c.window_shown, windows);
        EXPECT_EQ(windows.window.ops, c.expected)
            << "host shows the icon: " << c.shown << ", window shown: " << c.window_shown;
    }
}

TEST(OpenFolder, MakesTheFolderForTheUserAloneAndHandsItsAbsolutePathToThePlatformsOpenerAsOneArgument) {
    const auto root = std::filesystem::temp_directory_path() / ("tarnik-open-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto folder = root / "state" / "tarnik";
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    const StartProgram start = [&](const std::string& program, const std::vector<std::string>& args) -> Status {
        started.emplace_back(program, args);
        return {};
    };
    ASSERT_TRUE(open_folder(folder, start));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Once it is there it is opened as it stands.
    ASSERT_TRUE(open_folder(folder, start));
    const std::pair<std::string, std::vector<std::string>> expected{std::string(url_opener_name()), {folder.string()}};
    EXPECT_EQ(started, (std::vector{expected, expected}));

    // Nothing that is not an absolute path reaches the opener, which would read "-x" as an option.
    started.clear();
    for (const auto& refused : {std::optional<std::filesystem::path>{}, std::optional<std::filesystem::path>{"-x"},
                                std::optional<std::filesystem::path>{"logs"}})
        EXPECT_FALSE(open_folder(refused, start));
    EXPECT_TRUE(started.empty());

    // A start that fails is the outcome.
    EXPECT_FALSE(open_folder(
        folder, [](const std::string&, const std::vector<std::string>&) -> Status { return fail("no opener"); }));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnik
