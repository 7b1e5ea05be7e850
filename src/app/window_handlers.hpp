#pragma once
// The tray, the window's close request and the second launch: what each does to the window "main".
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "ports/shell_port.hpp"
#include "ports/tray.hpp"
#include "ports/window.hpp"
#include "support/result.hpp"

namespace tarnik {

inline constexpr std::string_view kTrayId = "main";

struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};
// Below the menu's first line, which says what is going on (app/attention.hpp).
// "login" is a switch: its mark says whether the launcher opens at login.
inline constexpr std::array<TrayMenuItem, 4> kTrayMenu = {
    {{"show", "런처 열기"}, {"login", "로그인 시 열기"}, {"logs", "로그 폴더 열기"}, {"quit", "종료"}}};
inline constexpr std::string_view kLoginMenuItem = "login";

// Starts a program with an argument vector, without waiting for it.
using StartProgram = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Opens `folder` (made first when it is missing) in the file manager, through the platform's
// opener (the one that opens the sign-in's URLs). Only an absolute path is handed over: the
// opener would take a leading "-" for an option of its own.
Status open_folder(const std::optional<std::filesystem::path>& folder, const StartProgram& start);

// "show" shows and focuses the window (no unminimise); "logs" opens the log folder; "quit" sends
// the engine "quit", ignores the outcome and asks for the exit with status 0; anything else does
// nothing.
void on_tray_menu_item(std::string_view item, WindowHost& windows, EngineState* engine, ShellPort& shell);

// A double click with any button, or a host's activation, shows and focuses the window; every other
// pointer event does nothing. (A right click opens the menu; that never reaches here.)
void on_tray_pointer(TrayPointer event, WindowHost& windows);

// A tray host that stops showing the icon while the window is hidden leaves the user no way back
// to it: the window comes back, minimised. A host that starts showing it changes nothing.
void on_tray_host_change(bool shown, bool window_shown, WindowHost& windows);

// A close request hides the window while a tray host shows the icon, and minimises it otherwise:
// a hidden window with no icon to bring it back would be out of the user's reach. The caller
// vetoes the close either way so the page stays alive.
void on_close_requested(AppWindow& window, bool tray_shown);

// A second launch shows, unminimises and focuses the window, in that order.
void on_second_launch(WindowHost& windows);

}  // namespace tarnik
