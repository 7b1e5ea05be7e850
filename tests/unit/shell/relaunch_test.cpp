#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window_handlers.hpp"
#include "shell/relaunch.hpp"

namespace tarnik {
namespace {

class RecordingWindow : public AppWindow {
public:
    void show() override { record("show"); }
    void hide() override { record("hide"); }
    void minimize() override { record("minimize"); }
    void unminimize() override { record("unminimize"); }
    void set_focus() override { record("focus"); }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m_);
        return std::exchange(ops_, {});
    }

private:
    void record(const char* op) {
        std::lock_guard<std::mutex> g(m_);
        ops_.emplace_back(op);
    }
    std::mutex m_;
    std::vector<std::string> ops_;
};

class OneWindow : public WindowHost {
public:
    AppWindow* find_window(std::string_view label) override { return label == kMainWindow ? window : nullptr; }
    AppWindow* window = nullptr;
};

// The UI thread's queue, run by hand.
class UiQueue {
public:
    RelaunchRoute::Post poster() {
        return [this](std::function<void()> task) {
            std::lock_guard<std::mutex> g(m_);
            tasks_.push_back(std::move(task));
        };
    }
    void run() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> g(m_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
    }

private:
    std::mutex m_;
    std::vector<std::function<void()>> tasks_;
};

const std::vector<std::string> kBroughtBack = {"show", "unminimize", "focus"};

TEST(Relaunch, AReopenEventBringsTheWindowBackAsASecondProcessDoes) {
    char tmpl[] = "/tmp/tarnik-relaunch-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    RecordingWindow window;
    OneWindow windows;
    windows.window = &window;
    UiQueue ui;
    const std::thread::id ui_thread = std::this_thread::get_id();
    std::vector<std::thread::id> handled_on;
    RelaunchRoute route(ui.poster(), [&](const SecondLaunchInfo&) {
        handled_on.push_back(std::this_thread::get_id());
        on_second_launch(windows);
        return true;
    });

    // Finder, the Dock or `open` while the launcher runs: no process, only the reopen event.
    route.from_reopen();
    EXPECT_EQ(window.take(), kBroughtBack);

    // A later process (started by `open -n`, or the executable run by hand) through the guard.
    SingleInstance first;
    ASSERT_EQ(first.acquire("test.relaunch", {}), SingleInstance::Outcome::primary);
    first.listen([&](SecondLaunchInfo info) { return route.from_guard(std::move(info)); });
    auto second = std::async(std::launch::async, [] {
        SingleInstance later;
        return later.acquire("test.relaunch", {"--ignored"});
    });
    // This thread is the UI thread: the hand-over completes only once it has run the handler.
    while (second.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) ui.run();
    EXPECT_EQ(second.get(), SingleInstance::Outcome::handed_over);
    EXPECT_EQ(window.take(), kBroughtBack);
    EXPECT_EQ(handled_on, (std::vector<std::thread::id>{ui_thread, ui_thread}));

    // Without the window there is nothing to bring back.
    windows.window = nullptr;
    route.from_reopen();
    EXPECT_TRUE(window.take().empty());

    first.release();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnik
