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
    std::vector<std::pair<std::string, std::string>> menu;  // (id, text), in order
    std::function<void(const std::string& item)> on_menu;
    std::function<void(TrayPointer)> on_pointer;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
};

// Builds and shows the icon; runs on the UI thread.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config);

}  // namespace tarnik
