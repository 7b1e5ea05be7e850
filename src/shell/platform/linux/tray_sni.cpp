// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, served on the session
// bus through GDBus. libayatana-appindicator would serve the same interfaces, but it never reports
// a left click (its hosts' Activate), and the window must come back on one.
#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/platform/linux/tray_linux.hpp"

namespace tarnik::linux_tray {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The menu's ids: its root, the headline (the first line, which says what is going on and is never
// chosen), then the configured items in their order.
constexpr gint32 kRootId = 0;
constexpr gint32 kHeadlineId = 1;
constexpr gint32 kFirstItemId = 2;

// dbusmenu reads an underscore as the mark of an access key; a doubled one is a plain underscore.
std::string menu_label(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

class Item final : public StatusNotifierItem {
public:
    Item(const TrayConfig& config, std::function<void()> on_change)
        : config_(config), on_change_(std::move(on_change)), cancel_(g_cancellable_new()) {
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        g_bus_get(G_BUS_TYPE_SESSION, cancel_, &Item::on_bus, this);
    }

    ~Item() override {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        if (watch_ != 0) g_bus_unwatch_name(watch_);
        if (own_ != 0) g_bus_unown_name(own_);
        if (bus_ != nullptr) {
            for (guint id : {host_signal_, host_gone_signal_})
                if (id != 0) g_dbus_connection_signal_unsubscribe(bus_, id);
            for (guint id : {item_object_, menu_object_})
                if (id != 0) g_dbus_connection_unregister_object(bus_, id);
            g_object_unref(bus_);
        }
        if (info_ != nullptr) g_dbus_node_info_unref(info_);
    }

    bool watcher_present() const override { return watcher_present_; }
    bool shown_by_host() const override { return registered_ && host_registered_; }

    // Hosts read the item's properties again when told which of them changed.
    void status_changed(const TrayStatus& before) override {
        if (bus_ == nullptr || item_object_ == 0) return;
        const TrayStatus& now = config_.status;
        if (now.tooltip != before.tooltip) item_signal("NewToolTip", nullptr);
        if (now.needs_attention != before.needs_attention) {
            item_signal("NewIcon", nullptr);
            item_signal("NewAttentionIcon", nullptr);
            item_signal("NewStatus", g_variant_new("(s)", status_name()));
        }
        if (now.headline != before.headline || now.checked != before.checked) {
            ++menu_revision_;
            g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                          g_variant_new("(ui)", menu_revision_, kRootId), nullptr);
        }
    }

private:
    // -- reaching the bus and the watcher

    static void on_bus(GObject*, GAsyncResult* result, gpointer self_ptr) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            // A cancelled call's item is gone; any other failure leaves the XEmbed icon to do the work.
            if (!cancelled) static_cast<Item*>(self_ptr)->changed();
            return;
        }
        static_cast<Item*>(self_ptr)->serve(bus);
    }

    void serve(GDBusConnection* bus) {
        bus_ = bus;
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable item_vtable = {&Item::item_call, &Item::item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable = {&Item::menu_call, &Item::menu_property, nullptr, {}};
        if (info_ != nullptr) {
            item_object_ = g_dbus_connection_register_object(bus_, kItemPath,
                                                             g_dbus_node_info_lookup_interface(info_, kItemInterface),
                                                             &item_vtable, this, nullptr, nullptr);
            menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath,
                                                             g_dbus_node_info_lookup_interface(info_, kMenuInterface),
                                                             &menu_vtable, this, nullptr, nullptr);
        }
        if (item_object_ == 0 || menu_object_ == 0) return changed();
        // A host may come after the watcher; a watcher that outlives its host says so too.
        host_signal_ = g_dbus_connection_signal_subscribe(
            bus_, kWatcherName, kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Item::on_host_signal, this, nullptr);
        host_gone_signal_ = g_dbus_connection_signal_subscribe(
            bus_, kWatcherName, kWatcherInterface, "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Item::on_host_signal, this, nullptr);
        own_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            &Item::on_name_acquired, &Item::on_name_lost, this, nullptr);
        watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &Item::on_watcher_appeared, &Item::on_watcher_vanished, this, nullptr);
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        self->name_owned_ = true;
        self->register_with_watcher();
    }

    static void on_name_lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
        // Only one process of ours runs per user, so the name is never someone else's; without it,
        // the watcher could not find the item again.
        auto* self = static_cast<Item*>(self_ptr);
        self->name_owned_ = false;
        self->registered_ = false;
        self->changed();
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        self->watcher_present_ = true;
        self->changed();
        self->register_with_watcher();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        self->watcher_present_ = false;
        self->registered_ = false;
        self->host_registered_ = false;
        ++self->generation_;
        self->changed();
    }

    // Every watcher that appears gets the item anew (a desktop's panel may restart). Replies to an
    // earlier watcher are told apart by the generation they were asked in.
    void register_with_watcher() {
        if (!name_owned_ || !watcher_present_) return;
        auto* ask = new Request{this, generation_, g_object_ref(cancel_)};
        g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                               &Item::on_registered, ask);
    }

    struct Request {
        Item* item;
        unsigned generation;
        GCancellable* cancel;  // cancelled once the item is gone
    };

    static bool still_wanted(Request* ask) {
        const bool wanted = !g_cancellable_is_cancelled(ask->cancel) && ask->generation == ask->item->generation_;
        return wanted;
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer ask_ptr) {
        auto* ask = static_cast<Request*>(ask_ptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
        if (still_wanted(ask)) {
            Item* self = ask->item;
            self->registered_ = reply != nullptr;
            self->changed();
            if (self->registered_) self->ask_for_host();
        }
        g_object_unref(ask->cancel);
        delete ask;
    }

    void ask_for_host() {
        auto* ask = new Request{this, generation_, g_object_ref(cancel_)};
        g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &Item::on_host_answer, ask);
    }

    static void on_host_answer(GObject* source, GAsyncResult* result, gpointer ask_ptr) {
        auto* ask = static_cast<Request*>(ask_ptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (still_wanted(ask)) {
            // A watcher that cannot say is taken at its word that someone shows what it holds.
            bool host = true;
            if (reply != nullptr) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
                g_variant_unref(value);
            }
            ask->item->host_registered_ = host;
            ask->item->changed();
        }
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
        g_object_unref(ask->cancel);
        delete ask;
    }

    static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                               GVariant*, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
            self->host_registered_ = true;
            self->changed();
        } else if (self->registered_) {
            // One host went; another may still be there.
            self->ask_for_host();
        }
    }

    void changed() {
        if (on_change_) on_change_();
    }

    // -- the item

    void item_signal(const char* name, GVariant* args) {
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, args, nullptr);
    }

    const char* status_name() const { return config_.status.needs_attention ? "NeedsAttention" : "Active"; }

    static GVariant* pixmaps(const std::vector<unsigned char>& rgba) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (rgba.size() == 32 * 32 * 4) {
            // ARGB, 32 bits a pixel in network byte order.
            std::string argb(rgba.size(), '\0');
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                argb[i] = static_cast<char>(rgba[i + 3]);
                argb[i + 1] = static_cast<char>(rgba[i]);
                argb[i + 2] = static_cast<char>(rgba[i + 1]);
                argb[i + 3] = static_cast<char>(rgba[i + 2]);
            }
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", 32, 32, bytes);
        }
        return g_variant_builder_end(&list);
    }

    static GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        const std::string n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(self->config_.app_id.c_str());
        if (n == "Title") return g_variant_new_string(self->config_.title.c_str());
        if (n == "Status") return g_variant_new_string(self->status_name());
        if (n == "WindowId") return g_variant_new_int32(0);
        // Hosts that show no attention icon of their own still show the variant.
        const TrayConfig& c = self->config_;
        if (n == "IconPixmap") return pixmaps(c.status.needs_attention ? c.attention_rgba : c.rgba);
        if (n == "AttentionIconPixmap") return pixmaps(c.attention_rgba);
        if (n == "OverlayIconPixmap") return empty_pixmaps();
        if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
            n == "AttentionMovieName")
            return g_variant_new_string("");
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->config_.status.tooltip.c_str(), "");
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* call, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        g_dbus_method_invocation_return_value(call, nullptr);
        // A left click is the host's Activate; a middle click its SecondaryActivate, which is one
        // click of another button. The host opens the menu itself (ContextMenu is only for items
        // without one), and scrolling means nothing here.
        if (g_strcmp0(method, "Activate") == 0)
            self->pointer(TrayPointer::activate);
        else if (g_strcmp0(method, "SecondaryActivate") == 0)
            self->pointer(TrayPointer::single_click);
    }

    void pointer(TrayPointer event) {
        after_reply([this, event] {
            if (config_.on_pointer) config_.on_pointer(event);
        });
    }

    // Runs `action` once the replies sent so far have left for the bus: what a press does may hold
    // the UI thread a while, or end the process, and the host must not be left waiting for an
    // answer that never comes.
    void after_reply(std::function<void()> action) {
        auto* pending = new Pending{std::move(action), g_object_ref(cancel_)};
        g_dbus_connection_flush(bus_, cancel_, &Item::on_flushed, pending);
    }

    struct Pending {
        std::function<void()> action;
        GCancellable* cancel;  // cancelled once the item is gone
    };

    static void on_flushed(GObject* source, GAsyncResult* result, gpointer pending_ptr) {
        auto* pending = static_cast<Pending*>(pending_ptr);
        GError* error = nullptr;
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) g_error_free(error);
        // A bus that could not take the reply changes nothing about the press itself.
        if (!g_cancellable_is_cancelled(pending->cancel)) {
            try {
                pending->action();
            } catch (...) {
                // Nothing may unwind into GDBus.
            }
        }
        g_object_unref(pending->cancel);
        delete pending;
    }

    // -- the menu: the root holds the headline and the configured items

    bool is_item(gint32 id) const {
        return id == kHeadlineId ||
               (id >= kFirstItemId && static_cast<std::size_t>(id - kFirstItemId) < config_.menu.size());
    }
    bool is_choice(gint32 id) const { return id >= kFirstItemId && is_item(id); }
    const std::pair<std::string, std::string>& choice(gint32 id) const {
        return config_.menu[static_cast<std::size_t>(id - kFirstItemId)];
    }

    bool is_check_item(const std::string& item) const {
        return std::find(config_.check_items.begin(), config_.check_items.end(), item) != config_.check_items.end();
    }
    bool is_checked(const std::string& item) const {
        return std::find(config_.status.checked.begin(), config_.status.checked.end(), item) !=
               config_.status.checked.end();
    }

    static bool wanted(GVariant* names, const char* name) {
        if (names == nullptr || g_variant_n_children(names) == 0) return true;
        const gchar** list = g_variant_get_strv(names, nullptr);
        bool found = false;
        for (const gchar** n = list; *n != nullptr && !found; ++n) found = g_strcmp0(*n, name) == 0;
        g_free(list);
        return found;
    }

    GVariant* properties(gint32 id, GVariant* names) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            if (wanted(names, "children-display"))
                g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (is_item(id)) {
            const bool headline = id == kHeadlineId;
            const std::string label = menu_label(headline ? config_.status.headline : choice(id).second);
            const gboolean visible = headline && label.empty() ? FALSE : TRUE;
            if (wanted(names, "label"))
                g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
            if (wanted(names, "enabled"))
                g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(headline ? FALSE : TRUE));
            if (wanted(names, "visible"))
                g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(visible));
            if (!headline && is_check_item(choice(id).first)) {
                if (wanted(names, "toggle-type"))
                    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
                if (wanted(names, "toggle-state"))
                    g_variant_builder_add(&props, "{sv}", "toggle-state",
                                          g_variant_new_int32(is_checked(choice(id).first) ? 1 : 0));
            }
        }
        return g_variant_builder_end(&props);
    }

    GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == kRootId && depth != 0)
            for (gint32 child = kHeadlineId; is_item(child); ++child)
                g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
        return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
    }

    // Runs a clicked item's handler once the reply is on its way; other events mean nothing here.
    void menu_event(gint32 id, const gchar* event) {
        if (!is_choice(id) || g_strcmp0(event, "clicked") != 0) return;
        after_reply([this, item = choice(id).first] {
            if (config_.on_menu) config_.on_menu(item);
        });
    }

    static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* args, GDBusMethodInvocation* call, gpointer self_ptr) {
        auto* self = static_cast<Item*>(self_ptr);
        const std::string m = method;
        const auto no_such_item = [call](gint32 id) {
            g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
        };
        if (m == "GetLayout") {
            gint32 parent = 0, depth = 0;
            GVariant* names = nullptr;
            g_variant_get(args, "(ii@as)", &parent, &depth, &names);
            if (parent == 0 || self->is_item(parent))
                g_dbus_method_invocation_return_value(
                    call, g_variant_new("(u@(ia{sv}av))", self->menu_revision_, self->layout(parent, depth, names)));
            else
                no_such_item(parent);
            g_variant_unref(names);
        } else if (m == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(args, "(@ai@as)", &ids, &names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gsize count = 0;
            const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
            if (count == 0) {
                for (gint32 id = 0; id == 0 || self->is_item(id); ++id)
                    g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, names));
            }
            for (gsize i = 0; i < count; ++i)
                if (list[i] == 0 || self->is_item(list[i]))
                    g_variant_builder_add(&out, "(i@a{sv})", list[i], self->properties(list[i], names));
            g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
            g_variant_unref(ids);
            g_variant_unref(names);
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(args, "(i&s)", &id, &name);
            GVariant* props = (id == 0 || self->is_item(id)) ? self->properties(id, nullptr) : nullptr;
            GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
            if (value != nullptr)
                g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
            else
                g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s on menu item %d", name, id);
            if (value != nullptr) g_variant_unref(value);
            if (props != nullptr) g_variant_unref(g_variant_ref_sink(props));
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!self->is_item(id) && id != 0) return no_such_item(id);
            g_dbus_method_invocation_return_value(call, nullptr);
            self->menu_event(id, event);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(args, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::vector<std::pair<gint32, std::string>> known;
            gint32 id = 0;
            const gchar* event = nullptr;
            std::size_t count = 0;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
                ++count;
                if (id == 0 || self->is_item(id))
                    known.emplace_back(id, event);
                else
                    g_variant_builder_add(&errors, "i", id);
            }
            g_variant_iter_free(events);
            if (count > 0 && known.empty()) {
                g_variant_builder_clear(&errors);
                return no_such_item(id);
            }
            g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            for (const auto& [item, name] : known) self->menu_event(item, name.c_str());
        } else if (m == "AboutToShow") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(args, "(@ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gsize count = 0;
            const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
            for (gsize i = 0; i < count; ++i)
                if (list[i] != 0 && !self->is_item(list[i])) g_variant_builder_add(&errors, "i", list[i]);
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_builder_end(&errors)));
            g_variant_unref(ids);
        } else {
            g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                                  method);
        }
    }

    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer) {
        const std::string n = name;
        if (n == "Version") return g_variant_new_uint32(3);
        if (n == "TextDirection") return g_variant_new_string("ltr");
        if (n == "Status") return g_variant_new_string("normal");
        if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    const TrayConfig& config_;
    std::function<void()> on_change_;
    GCancellable* cancel_;
    std::string bus_name_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint item_object_ = 0, menu_object_ = 0, own_ = 0, watch_ = 0, host_signal_ = 0, host_gone_signal_ = 0;
    bool name_owned_ = false, watcher_present_ = false, registered_ = false, host_registered_ = false;
    unsigned generation_ = 0;
    guint32 menu_revision_ = 1;
};

}  // namespace

std::unique_ptr<StatusNotifierItem> make_status_notifier_item(const TrayConfig& config,
                                                              std::function<void()> on_change) {
    return std::make_unique<Item>(config, std::move(on_change));
}

}  // namespace tarnik::linux_tray
