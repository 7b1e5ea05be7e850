#pragma once
// The menu-bar / system tray icon. Each platform builds it its own way (platform/*).
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tray/handlers.hpp"

namespace tarnik {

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

// Builds and shows the icon; runs on the UI thread.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config);

}  // namespace tarnik
