// The XEmbed tray icon, drawn with GTK directly: wxWidgets' tray class on GTK reports a single left
// click as a double click, and the two must be told apart here. GtkStatusIcon speaks XEmbed, which
// the older tray hosts understand; desktops with a StatusNotifierWatcher get the other icon.
#include <gtk/gtk.h>

#include "shell/platform/linux/tray_linux.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tarnik::linux_tray {

namespace {

class GtkTray final : public XEmbedIcon {
public:
    explicit GtkTray(const TrayConfig& config) : config_(config) {}
    ~GtkTray() override {
        if (icon_ != nullptr) {
            gtk_status_icon_set_visible(icon_, FALSE);
            g_object_unref(icon_);
        }
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
    }

    Status build() {
        if (config_.rgba.size() != 32 * 32 * 4) return fail("the tray icon image must be 32 x 32 RGBA");
        // GdkPixbuf keeps a pointer to the pixels: they live in the config as long as the icon does.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(config_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                     nullptr, nullptr);
        if (pixbuf == nullptr) return fail("cannot build the tray icon image");
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& [id, text] : config_.menu) {
            GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
            g_object_set_data_full(G_OBJECT(item), "tarnik-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        }
        gtk_widget_show_all(menu_);
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_visible(icon_, FALSE);
        gtk_status_icon_set_name(icon_, config_.id.c_str());
        gtk_status_icon_set_title(icon_, config_.title.c_str());
        gtk_status_icon_set_tooltip_text(icon_, config_.tooltip.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_press), this);
        return {};
    }

    void set_visible(bool visible) override { gtk_status_icon_set_visible(icon_, visible ? TRUE : FALSE); }

    bool embedded() const override { return gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_); }

private:
    static void on_item(GtkMenuItem* item, gpointer self) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarnik-id"));
        auto* tray = static_cast<GtkTray*>(self);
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
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<XEmbedIcon>> make_xembed_icon(const TrayConfig& config) {
    auto tray = std::make_unique<GtkTray>(config);
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::unique_ptr<XEmbedIcon>(std::move(tray));
}

}  // namespace tarnik::linux_tray

G_GNUC_END_IGNORE_DEPRECATIONS
