// The XEmbed tray icon, drawn with GTK directly: wxWidgets' tray class on GTK reports a single left
// click as a double click, and the two must be told apart here. GtkStatusIcon speaks XEmbed, which
// the older tray hosts understand; desktops with a StatusNotifierWatcher get the other icon.
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/platform/linux/tray_linux.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tarnik::linux_tray {

namespace {

class GtkTray final : public XEmbedIcon {
public:
    GtkTray(const TrayConfig& config, std::function<void()> on_change)
        : config_(config), on_change_(std::move(on_change)) {}
    ~GtkTray() override {
        if (icon_ != nullptr) {
            g_signal_handlers_disconnect_by_data(icon_, this);
            gtk_status_icon_set_visible(icon_, FALSE);
            g_object_unref(icon_);
        }
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        for (GdkPixbuf* image : {normal_, attention_})
            if (image != nullptr) g_object_unref(image);
    }

    Status build() {
        if (config_.rgba.size() != 32 * 32 * 4 || config_.attention_rgba.size() != 32 * 32 * 4)
            return fail("the tray icon image must be 32 x 32 RGBA");
        // GdkPixbuf keeps a pointer to the pixels: they live in the config as long as the icon does.
        normal_ = gdk_pixbuf_new_from_data(config_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr,
                                           nullptr);
        attention_ = gdk_pixbuf_new_from_data(config_.attention_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                              32 * 4, nullptr, nullptr);
        if (normal_ == nullptr || attention_ == nullptr) return fail("cannot build the tray icon image");
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        // The first line says what is going on; it is never chosen.
        headline_ = gtk_menu_item_new_with_label(config_.status.headline.c_str());
        gtk_widget_set_sensitive(headline_, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), headline_);
        for (const auto& [id, text] : config_.menu) {
            const bool check =
                std::find(config_.check_items.begin(), config_.check_items.end(), id) != config_.check_items.end();
            GtkWidget* item =
                check ? gtk_check_menu_item_new_with_label(text.c_str()) : gtk_menu_item_new_with_label(text.c_str());
            g_object_set_data_full(G_OBJECT(item), "tarnik-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
            if (check) checks_.emplace_back(id, item);
        }
        show_checks();
        gtk_widget_show_all(menu_);
        gtk_widget_set_visible(headline_, config_.status.headline.empty() ? FALSE : TRUE);
        icon_ = gtk_status_icon_new_from_pixbuf(config_.status.needs_attention ? attention_ : normal_);
        gtk_status_icon_set_visible(icon_, FALSE);
        gtk_status_icon_set_name(icon_, config_.id.c_str());
        gtk_status_icon_set_title(icon_, config_.title.c_str());
        gtk_status_icon_set_tooltip_text(icon_, config_.status.tooltip.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
        // A host that takes the icon in, or goes away, changes what "embedded" says.
        g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
        return {};
    }

    void set_visible(bool visible) override { gtk_status_icon_set_visible(icon_, visible ? TRUE : FALSE); }

    void status_changed(const TrayStatus& before) override {
        const TrayStatus& now = config_.status;
        if (now.tooltip != before.tooltip) gtk_status_icon_set_tooltip_text(icon_, now.tooltip.c_str());
        if (now.needs_attention != before.needs_attention)
            gtk_status_icon_set_from_pixbuf(icon_, now.needs_attention ? attention_ : normal_);
        if (now.headline != before.headline) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(headline_), now.headline.c_str());
            gtk_widget_set_visible(headline_, now.headline.empty() ? FALSE : TRUE);
        }
        if (now.checked != before.checked) show_checks();
    }

    bool embedded() const override { return gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_); }

private:
    // GTK toggles a check item's mark itself when it is chosen, and setting the mark activates the
    // item: the marks are set from the status alone, with the items' handler held back meanwhile.
    void show_checks() {
        for (const auto& [id, item] : checks_) {
            const bool on = std::find(config_.status.checked.begin(), config_.status.checked.end(), id) !=
                            config_.status.checked.end();
            g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&GtkTray::on_item), this);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on ? TRUE : FALSE);
            g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&GtkTray::on_item), this);
        }
    }

    static void on_embedded(GObject*, GParamSpec*, gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        if (tray->on_change_) tray->on_change_();
    }

    static void on_item(GtkMenuItem* item, gpointer self) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarnik-id"));
        auto* tray = static_cast<GtkTray*>(self);
        // The mark shows what the status says, not what the click made of it.
        if (GTK_IS_CHECK_MENU_ITEM(item)) tray->show_checks();
        if (id != nullptr && tray->config_.on_menu) tray->config_.on_menu(id);
    }

    // GDK reports a double click as press, press, double-press; only the last one counts, so a
    // single click never reaches the handler as anything but a single click.
    static gboolean on_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        if (event->type == GDK_2BUTTON_PRESS) {
            if (tray->config_.on_pointer) tray->config_.on_pointer(TrayPointer::double_click);
        } else if (event->type == GDK_BUTTON_PRESS && event->button == 3) {
            gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, event->button,
                           event->time);
        } else if (event->type == GDK_BUTTON_PRESS) {
            if (tray->config_.on_pointer) tray->config_.on_pointer(TrayPointer::single_click);
        }
        return TRUE;
    }

    const TrayConfig& config_;
    std::function<void()> on_change_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* headline_ = nullptr;                           // owned by the menu
    std::vector<std::pair<std::string, GtkWidget*>> checks_;  // the check items, owned by the menu
    GdkPixbuf* normal_ = nullptr;
    GdkPixbuf* attention_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<XEmbedIcon>> make_xembed_icon(const TrayConfig& config, std::function<void()> on_change) {
    auto tray = std::make_unique<GtkTray>(config, std::move(on_change));
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::unique_ptr<XEmbedIcon>(std::move(tray));
}

}  // namespace tarnik::linux_tray

G_GNUC_END_IGNORE_DEPRECATIONS
