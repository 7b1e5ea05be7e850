#include "app/window_handlers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarnik
