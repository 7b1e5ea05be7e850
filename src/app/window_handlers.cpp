#include "app/window_handlers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/commands.hpp"
#include "signin/signin.hpp"
#include "support/log.hpp"
#include "support/log_file.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"

namespace tarnik {

namespace {
void show_and_focus(WindowHost& windows) {
    if (AppWindow* w = windows.find_window(kMainWindow)) {
        w->show();
        w->set_focus();
    }
}

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
    return spawn_detached(program, args, false);
}
}  // namespace

Status open_folder(const std::optional<std::filesystem::path>& folder, const StartProgram& start) {
    if (!folder || !folder->is_absolute()) return fail("no folder for the log");
    std::error_code error;
    std::filesystem::create_directories(folder->parent_path(), error);
    // The log keeps its folder to the user alone, as the log itself makes it.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    return start(std::string(url_opener_name()), {folder->string()});
}

void on_tray_menu_item(std::string_view item, WindowHost& windows, EngineState* engine, ShellPort& shell) {
    if (item == "show") {
        show_and_focus(windows);
    } else if (item == "logs") {
        if (auto opened = open_folder(log_folder(), start_detached); !opened)
            log_error("the log folder cannot be opened: " + opened.error());
    } else if (item == "quit") {
        if (engine != nullptr) send_quit(*engine);
        shell.request_exit(0);
    }
}

void on_tray_pointer(TrayPointer event, WindowHost& windows) {
    if (event == TrayPointer::double_click || event == TrayPointer::activate) show_and_focus(windows);
}

void on_tray_host_change(bool shown, bool window_shown, WindowHost& windows) {
    if (shown || window_shown) return;
    if (AppWindow* w = windows.find_window(kMainWindow)) {
        // Minimised before it is mapped, so that it never takes the screen by surprise.
        w->minimize();
        w->show();
    }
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
