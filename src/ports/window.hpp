#pragma once
// The window as the core and the app see it: each operation may fail, and no caller looks at the
// outcome.
#include <string_view>

namespace tarnik {

class AppWindow {
public:
    virtual ~AppWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The window with this label, or nullptr.
    virtual AppWindow* find_window(std::string_view label) = 0;
};

inline constexpr std::string_view kMainWindow = "main";

}  // namespace tarnik
