// System notifications on Linux: org.freedesktop.Notifications on the session bus, through GDBus
// as the tray's item. Every notification has the "default" action, which servers run on a click
// of the notification itself; its ActionInvoked signal shows the window.
#include <gio/gio.h>

#include <deque>
#include <set>
#include <utility>

#include "shell/notifications.hpp"
#include "support/log.hpp"

namespace tarnik {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
constexpr gint kCallTimeoutMs = 10000;

class BusNotifications final : public Notifications {
public:
    explicit BusNotifications(NotificationsConfig config) : config_(std::move(config)), cancel_(g_cancellable_new()) {
        g_bus_get(G_BUS_TYPE_SESSION, cancel_, &BusNotifications::on_bus, this);
    }

    ~BusNotifications() override {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        if (bus_ != nullptr) {
            for (guint id : {action_signal_, closed_signal_})
                if (id != 0) g_dbus_connection_signal_unsubscribe(bus_, id);
            g_object_unref(bus_);
        }
    }

    void post(const Notice& notice) override {
        if (bus_ != nullptr) return send(notice);
        if (!unreachable_) waiting_.push_back(notice);
    }

private:
    static void on_bus(GObject*, GAsyncResult* result, gpointer self_ptr) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (!cancelled) {
                log_error(std::string("notifications: the session bus cannot be reached: ") + error->message);
                auto* self = static_cast<BusNotifications*>(self_ptr);
                self->unreachable_ = true;
                self->waiting_.clear();
            }
            g_error_free(error);
            return;
        }
        static_cast<BusNotifications*>(self_ptr)->serve(bus);
    }

    void serve(GDBusConnection* bus) {
        bus_ = bus;
        // Only the server's own signals: the bus matches the sender on the name's owner.
        action_signal_ = g_dbus_connection_signal_subscribe(bus_, kServerName, kServerInterface, "ActionInvoked",
                                                            kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &BusNotifications::on_signal, this, nullptr);
        closed_signal_ = g_dbus_connection_signal_subscribe(bus_, kServerName, kServerInterface, "NotificationClosed",
                                                            kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &BusNotifications::on_signal, this, nullptr);
        auto waiting = std::exchange(waiting_, {});
        for (const auto& notice : waiting) send(notice);
    }

    GVariant* image() const {
        if (config_.rgba.size() != 32 * 32 * 4) return nullptr;
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, config_.rgba.data(), config_.rgba.size(), sizeof(guchar));
        // width, height, row stride, alpha, bits per sample, channels, data.
        return g_variant_new("(iiibii@ay)", 32, 32, 32 * 4, TRUE, 8, 4, bytes);
    }

    void send(const Notice& notice) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", notice.open_label.c_str());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        if (GVariant* picture = image()) g_variant_builder_add(&hints, "{sv}", "image-data", picture);
        // Bodies may carry markup on some servers: the texts are the launcher's own, but a
        // version named in them comes from the update channel.
        gchar* body = g_markup_escape_text(notice.body.c_str(), -1);
        GVariant* args = g_variant_new("(susssasa{sv}i)", config_.app_name.c_str(), 0U, "", notice.title.c_str(), body,
                                       &actions, &hints, -1);
        g_free(body);
        auto* ask = new Request{this, g_object_ref(cancel_)};
        g_dbus_connection_call(bus_, kServerName, kServerPath, kServerInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_, &BusNotifications::on_posted, ask);
    }

    struct Request {
        BusNotifications* self;
        GCancellable* cancel;  // cancelled once the poster is gone
    };

    static void on_posted(GObject* source, GAsyncResult* result, gpointer ask_ptr) {
        auto* ask = static_cast<Request*>(ask_ptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!g_cancellable_is_cancelled(ask->cancel)) {
            if (reply != nullptr) {
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                ask->self->ours_.insert(id);
            } else if (error != nullptr) {
                log_error(std::string("notifications: the notification was not posted: ") + error->message);
            }
        }
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
        g_object_unref(ask->cancel);
        delete ask;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* args, gpointer self_ptr) {
        auto* self = static_cast<BusNotifications*>(self_ptr);
        guint32 id = 0;
        if (g_strcmp0(signal, "ActionInvoked") == 0) {
            if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(us)"))) return;
            const gchar* action = nullptr;
            g_variant_get(args, "(u&s)", &id, &action);
            // Another program's notifications are none of ours.
            if (!self->ours_.contains(id) || g_strcmp0(action, "default") != 0 || !self->config_.on_click) return;
            try {
                self->config_.on_click();
            } catch (...) {
                // Nothing may unwind into GDBus.
            }
        } else if (g_variant_is_of_type(args, G_VARIANT_TYPE("(uu)"))) {
            g_variant_get(args, "(uu)", &id, nullptr);
            self->ours_.erase(id);
        }
    }

    NotificationsConfig config_;
    GCancellable* cancel_;
    GDBusConnection* bus_ = nullptr;
    guint action_signal_ = 0, closed_signal_ = 0;
    bool unreachable_ = false;
    std::deque<Notice> waiting_;  // posted before the bus was reached
    std::set<guint32> ours_;      // the ids the server gave our notifications, until it closes them
};

}  // namespace

std::unique_ptr<Notifications> create_notifications(NotificationsConfig config) {
    return std::make_unique<BusNotifications>(std::move(config));
}

}  // namespace tarnik
