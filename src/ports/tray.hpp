#pragma once
// The menu-bar / system tray icon as the app describes it to the shell, and the handle the shell
// gives back. Each platform's shell draws it its own way.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnik {

// `activate` is a tray host's own "open this app" request (a StatusNotifierItem's left click); hosts
// that report it report no clicks of their own.
enum class TrayPointer { single_click, double_click, activate, enter, move, leave };

struct TrayConfig {
    std::string id;
    std::vector<unsigned char> rgba;  // 32 x 32, shown in full colour
    std::string tooltip;
    std::string title;   // the application's name, where a tray host lists its icons by name
    std::string app_id;  // the application's identifier, where a host keeps settings per icon
    std::vector<std::pair<std::string, std::string>> menu;  // (id, text), in order
    std::function<void(const std::string& item)> on_menu;
    std::function<void(TrayPointer)> on_pointer;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Whether a tray host shows the icon now, so that the user can reach the app through it. The
    // macOS menu bar always shows it; a Linux desktop may have no tray host at all.
    virtual bool shown_by_host() const { return true; }
};

}  // namespace tarnik
