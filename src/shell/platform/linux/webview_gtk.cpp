// Linux: WebKitGTK and GTK specifics.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "shell/platform/platform.hpp"

namespace tarnik::platform {

namespace {

// WebKitGTK's memory pressure monitor wakes a thread of ours every few seconds to read
// /proc/meminfo and the cgroup files byte by byte: two thirds of the launcher's own CPU time while
// it waits in the background. For one small page it buys nothing. WebKit reads this switch once,
// when the default web context is made (just below); it is taken out of the environment again
// at once, so that no program we start (the engine, the browser) inherits it.
class QuietMemoryMonitor {
public:
    QuietMemoryMonitor() : ours_(std::getenv(kSwitch) == nullptr) {
        if (ours_) ::setenv(kSwitch, "1", 0);
    }
    ~QuietMemoryMonitor() {
        if (ours_) ::unsetenv(kSwitch);
    }

private:
    static constexpr const char* kSwitch = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
    bool ours_;
};

}  // namespace

void prepare_app_scheme(std::string_view scheme) {
    const std::string name(scheme);
    WebKitWebContext* context = nullptr;
    {
        QuietMemoryMonitor quiet;
        context = webkit_web_context_get_default();
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

void start_window_drag(void* native_window) {
    GtkWidget* widget = static_cast<GtkWidget*>(native_window);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!GTK_IS_WINDOW(top)) return;
    GdkDisplay* display = gtk_widget_get_display(top);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(top), 1, x, y, GDK_CURRENT_TIME);
}

void focus_window(void* native_window) {
    GtkWidget* top = gtk_widget_get_toplevel(static_cast<GtkWidget*>(native_window));
    if (!GTK_IS_WINDOW(top)) return;
    GdkWindow* gdk = gtk_widget_get_window(top);
    if (gdk != nullptr) gdk_window_focus(gdk, gtk_get_current_event_time());
}

void run_page_script(void* native_webview, const std::string& script, std::function<void()> done) {
    auto* pending = new std::function<void()>(std::move(done));
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(native_webview), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void()>> finished(static_cast<std::function<void()>*>(data));
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(value);
            if (error != nullptr) g_error_free(error);
            (*finished)();
        },
        pending);
}

bool add_script_message_handler(void* native_webview, std::string_view name,
                                std::function<void(const std::string&)> on_message) {
    using Handler = std::function<void(const std::string&)>;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(native_webview));
    const std::string handler(name);
    const std::string signal = "script-message-received::" + handler;
    g_signal_connect_data(
        content, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            if (text == nullptr) return;
            const std::string message(text);
            g_free(text);
            (*static_cast<Handler*>(data))(message);
        }),
        new Handler(std::move(on_message)), +[](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
        GConnectFlags{});
    return webkit_user_content_manager_register_script_message_handler(content, handler.c_str()) != FALSE;
}

static void set_page_background(void* native_webview, std::uint32_t rgb) {
    const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(native_webview), &colour);
}

namespace {

bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

// TRUE keeps WebKit from showing a menu at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removing an item releases it, so the walk goes over a list of its own.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        // Separators (no action) go too: with navigation gone there is nothing left to separate.
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

bool prepare_webview(void*, void* native_webview, std::optional<std::uint32_t> page_background) {
    g_signal_connect(WEBKIT_WEB_VIEW(native_webview), "context-menu", G_CALLBACK(on_context_menu), nullptr);
    if (page_background) set_page_background(native_webview, *page_background);
    return true;
}

const char* url_opener() { return "xdg-open"; }

// The XDG autostart entry passes its own argument instead.
bool launched_as_login_item() { return false; }

// Linux desktops draw no application menu; the window has none of its own.
void install_app_menu(std::string_view, std::function<void()>) {}

}  // namespace tarnik::platform
