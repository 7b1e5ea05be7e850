// The Linux tray: the StatusNotifierItem wherever a watcher is on the session bus, the XEmbed icon
// wherever none is. Never both at once: a desktop that shows both kinds (KDE turns XEmbed icons
// into items of its own) would show the icon twice.
#include "shell/platform/linux/tray_linux.hpp"

namespace tarnik {

namespace {

class LinuxTray final : public TrayIcon {
public:
    explicit LinuxTray(TrayConfig config) : config_(std::move(config)) {}
    ~LinuxTray() override {
        // The item first: its bus callbacks reach the XEmbed icon.
        item_.reset();
        xembed_.reset();
    }

    Status build() {
        auto xembed = linux_tray::make_xembed_icon(config_);
        if (!xembed) return fail(xembed.error());
        xembed_ = std::move(*xembed);
        // The XEmbed icon stays hidden until the bus has told whether a watcher is there.
        item_ = linux_tray::make_status_notifier_item(config_, [this] { hosts_changed(); });
        return {};
    }

    bool shown_by_host() const override {
        return (item_ != nullptr && item_->shown_by_host()) || (xembed_ != nullptr && xembed_->embedded());
    }

private:
    void hosts_changed() {
        if (xembed_ != nullptr) xembed_->set_visible(item_ == nullptr || !item_->watcher_present());
    }

    TrayConfig config_;
    std::unique_ptr<linux_tray::XEmbedIcon> xembed_;
    std::unique_ptr<linux_tray::StatusNotifierItem> item_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config) {
    auto tray = std::make_unique<LinuxTray>(std::move(config));
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace tarnik
