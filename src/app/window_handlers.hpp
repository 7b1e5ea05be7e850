#pragma once
// The tray, the window's close request and the second launch: what each does to the window "main".
#include <array>
#include <string_view>

#include "engine/engine.hpp"
#include "ports/shell_port.hpp"
#include "ports/tray.hpp"
#include "ports/window.hpp"

namespace tarnik {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "TARNIK — 백그라운드 실행 중";

struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};
inline constexpr std::array<TrayMenuItem, 2> kTrayMenu = {{{"show", "런처 열기"}, {"quit", "종료"}}};

// "show" shows and focuses the window (no unminimise); "quit" sends the engine "quit", ignores
// the outcome and asks for the exit with status 0; anything else does nothing.
void on_tray_menu_item(std::string_view item, WindowHost& windows, EngineState* engine, ShellPort& shell);

// A double click with any button, or a host's activation, shows and focuses the window; every other
// pointer event does nothing. (A right click opens the menu; that never reaches here.)
void on_tray_pointer(TrayPointer event, WindowHost& windows);

// A close request hides the window while a tray host shows the icon, and minimises it otherwise:
// a hidden window with no icon to bring it back would be out of the user's reach. The caller
// vetoes the close either way so the page stays alive.
void on_close_requested(AppWindow& window, bool tray_shown);

// A second launch shows, unminimises and focuses the window, in that order.
void on_second_launch(WindowHost& windows);

}  // namespace tarnik
