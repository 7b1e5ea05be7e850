// The Linux tray: the StatusNotifierItem wherever a watcher is on the session bus, the XEmbed icon
// wherever none is. Never both at once: a desktop that shows both kinds (KDE turns XEmbed icons
// into items of its own) would show the icon twice.
#include <glib.h>

#include <utility>

#include "shell/platform/linux/tray_linux.hpp"

namespace tarnik {

namespace {

// How long the icon must stay shown, or not, before the app hears of it: when the watcher goes,
// an XEmbed host may take the icon over, which takes a moment.
constexpr guint kHostSettleMs = 1500;

class LinuxTray final : public TrayIcon {
public:
    explicit LinuxTray(TrayConfig config) : config_(std::move(config)) {}
    ~LinuxTray() override {
        if (settle_ != 0) g_source_remove(settle_);
        // The item first: its bus callbacks reach the XEmbed icon.
        item_.reset();
        xembed_.reset();
    }

    Status build() {
        auto xembed = linux_tray::make_xembed_icon(config_, [this] { host_may_have_changed(); });
        if (!xembed) return fail(xembed.error());
        xembed_ = std::move(*xembed);
        // The XEmbed icon stays hidden until the bus has told whether a watcher is there.
        item_ = linux_tray::make_status_notifier_item(config_, [this] { hosts_changed(); });
        return {};
    }

    bool shown_by_host() const override {
        return (item_ != nullptr && item_->shown_by_host()) || (xembed_ != nullptr && xembed_->embedded());
    }

    void show_status(const TrayStatus& status) override {
        if (status == config_.status) return;
        const TrayStatus before = std::exchange(config_.status, status);
        if (xembed_ != nullptr) xembed_->status_changed(before);
        if (item_ != nullptr) item_->status_changed(before);
    }

private:
    void hosts_changed() {
        if (xembed_ != nullptr) xembed_->set_visible(item_ == nullptr || !item_->watcher_present());
        host_may_have_changed();
    }

    void host_may_have_changed() {
        // A host that shows the icon only for a moment has shown it all the same.
        if (shown_by_host()) seen_shown_ = true;
        if (settle_ != 0) g_source_remove(settle_);
        settle_ = g_timeout_add(kHostSettleMs, &LinuxTray::on_settled, this);
    }

    static gboolean on_settled(gpointer self_ptr) {
        auto* self = static_cast<LinuxTray*>(self_ptr);
        self->settle_ = 0;
        // Told whenever the icon is shown, and once whenever it stopped being shown: a start
        // without any host, or one not yet there, is no host that left.
        const bool shown = self->shown_by_host();
        if (!shown && !std::exchange(self->seen_shown_, false)) return G_SOURCE_REMOVE;
        if (shown) self->seen_shown_ = true;
        if (self->config_.on_host_change) {
            try {
                self->config_.on_host_change(shown);
            } catch (...) {
                // Nothing may unwind into GLib.
            }
        }
        return G_SOURCE_REMOVE;
    }

    TrayConfig config_;
    std::unique_ptr<linux_tray::XEmbedIcon> xembed_;
    std::unique_ptr<linux_tray::StatusNotifierItem> item_;
    guint settle_ = 0;
    bool seen_shown_ = false;  // a host showed the icon since the app was last told it is not shown
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config) {
    auto tray = std::make_unique<LinuxTray>(std::move(config));
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace tarnik
