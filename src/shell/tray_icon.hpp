#pragma once
// Building the menu-bar / system tray icon. Each platform builds it its own way (platform/*).
#include <memory>
#include <span>
#include <vector>

#include "ports/tray.hpp"
#include "support/result.hpp"

namespace tarnik {

// Builds and shows the icon; runs on the UI thread. `config.attention_rgba` is the attention
// variant (TrayKeeper makes it).
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config);

// The icon that asks for the user's attention: the 32 x 32 RGBA `rgba` with a badge in its lower
// right corner, which reads at a glance at any size a tray draws it.
std::vector<unsigned char> attention_variant(std::span<const unsigned char> rgba);

// The icons the app keeps for the life of the process, which an update gives up while its new
// version is started and on trial and makes again after a rollback. UI thread.
class TrayKeeper {
public:
    // Builds an icon, and remembers how (and what it says), so that it can be made again. The
    // icon returned stays the app's handle to it through every withdraw and restore.
    Result<std::unique_ptr<TrayIcon>> build(TrayConfig config);
    void keep(std::unique_ptr<TrayIcon> tray) { kept_.push_back(std::move(tray)); }
    // Whether a tray host shows a kept icon now (false before any is kept).
    bool shown() const;
    // Destroys the kept icons, not hides them: every kind of tray host lets go of an icon whose
    // owner is gone.
    void withdraw();
    // Makes the icons again when withdraw took them, saying what they said last.
    void restore();

private:
    std::vector<std::unique_ptr<TrayIcon>> kept_;
    bool withdrawn_ = false;
};

}  // namespace tarnik
