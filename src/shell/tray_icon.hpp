#pragma once
// Building the menu-bar / system tray icon. Each platform builds it its own way (platform/*).
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ports/tray.hpp"
#include "support/result.hpp"

namespace tarnik {

// Builds and shows the icon; runs on the UI thread.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config);

// The icons the app keeps for the life of the process, which an update gives up while its new
// version is started and on trial and makes again after a rollback. UI thread.
class TrayKeeper {
public:
    // Builds an icon, and remembers how, so that it can be made again.
    Result<std::unique_ptr<TrayIcon>> build(TrayConfig config);
    void keep(std::unique_ptr<TrayIcon> tray) { kept_.push_back(std::move(tray)); }
    // Whether a tray host shows a kept icon now (false before any is kept).
    bool shown() const;
    // Destroys the kept icons, not hides them: every kind of tray host lets go of an icon whose
    // owner is gone.
    void withdraw();
    // Makes the icon again when withdraw took one.
    void restore();

private:
    std::vector<std::unique_ptr<TrayIcon>> kept_;
    std::optional<TrayConfig> config_;
    bool withdrawn_ = false;
};

}  // namespace tarnik
