#pragma once
// The two Linux tray icons behind create_tray_icon: a StatusNotifierItem on the session bus, which
// today's desktops show (KDE, GNOME with its AppIndicator extension, the wlroots panels, every
// Wayland session), and an XEmbed icon for the older tray hosts. Both read the one TrayConfig
// that the combined tray keeps, and both run on the UI thread.
#include <functional>
#include <memory>

#include "shell/tray_icon.hpp"
#include "support/result.hpp"

namespace tarnik::linux_tray {

class XEmbedIcon {
public:
    virtual ~XEmbedIcon() = default;
    virtual void set_visible(bool visible) = 0;
    // Whether an XEmbed tray host has taken the icon in.
    virtual bool embedded() const = 0;
    // The config's status changed from `before`: the icon says the new one.
    virtual void status_changed(const TrayStatus& before) = 0;
};

// Starts hidden. `on_change` runs whenever embedded() may have changed. `config` must outlive
// the icon.
Result<std::unique_ptr<XEmbedIcon>> make_xembed_icon(const TrayConfig& config, std::function<void()> on_change);

class StatusNotifierItem {
public:
    virtual ~StatusNotifierItem() = default;
    // Whether a StatusNotifierWatcher is on the bus (none yet while the bus is being reached).
    virtual bool watcher_present() const = 0;
    // Whether the watcher took the item in and a tray host is registered with it.
    virtual bool shown_by_host() const = 0;
    // The config's status changed from `before`: the item tells its hosts what changed.
    virtual void status_changed(const TrayStatus& before) = 0;
};

// Publishes the item once the session bus is reached and registers it with every watcher that
// appears. `on_change` runs whenever watcher_present() or shown_by_host() may have changed, and
// also when the bus turns out to be unreachable. `config` must outlive the item.
std::unique_ptr<StatusNotifierItem> make_status_notifier_item(const TrayConfig& config,
                                                              std::function<void()> on_change);

}  // namespace tarnik::linux_tray
