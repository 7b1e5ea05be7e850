#include "app/window_handlers.hpp"

#include "engine/commands.hpp"

namespace tarnik {

namespace {
void show_and_focus(WindowHost& windows) {
    if (AppWindow* w = windows.find_window(kMainWindow)) {
        w->show();
        w->set_focus();
    }
}
}  // namespace

void on_tray_menu_item(std::string_view item, WindowHost& windows, EngineState* engine, ShellPort& shell) {
    if (item == "show") {
        show_and_focus(windows);
    } else if (item == "quit") {
        if (engine != nullptr) send_quit(*engine);
        shell.request_exit(0);
    }
}

void on_tray_pointer(TrayPointer event, WindowHost& windows) {
    if (event == TrayPointer::double_click || event == TrayPointer::activate) show_and_focus(windows);
}

void on_close_requested(AppWindow& window, bool tray_shown) {
    if (tray_shown)
        window.hide();
    else
        window.minimize();
}

void on_second_launch(WindowHost& windows) {
    if (AppWindow* w = windows.find_window(kMainWindow)) {
        w->show();
        w->unminimize();
        w->set_focus();
    }
}

}  // namespace tarnik
