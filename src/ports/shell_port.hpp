#pragma once
// The narrow interface through which the core reaches the desktop shell. The core never sees a
// toolkit type; unit tests use a small fake of this interface.
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tarnik {

class ShellPort {
public:
    virtual ~ShellPort() = default;

    // Delivers a page event to every listener of the page. Callable from any thread; false when
    // the event could not be delivered.
    virtual bool emit(std::string_view event, const Json& payload) = 0;

    // The same, with the payload as JSON text: exactly one well-formed JSON value, which a shell
    // that hands payloads to the page as text passes on as it stands (the engine reader routes
    // lines without keeping their values). By default it is read into a Json for `emit`.
    virtual bool emit_json_text(std::string_view event, std::string_view payload_json) {
        Json payload = Json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
        if (payload.is_discarded()) return false;
        return emit(event, payload);
    }

    // Asks the shell to end its event loop with `status`. Callable from any thread; nothing vetoes it.
    virtual void request_exit(int status) = 0;

    // Opens the native folder picker with `title` and waits for it without blocking the UI
    // thread; must be called off the UI thread. Returns the chosen path's bytes, or nullopt when
    // the user cancelled.
    virtual std::optional<std::string> pick_folder(const std::string& title) = 0;

    // Gives up the single-instance guard, so that a process started now does not hand over to
    // this one.
    virtual void release_instance_guard() = 0;

    // ---- what an update's hand-over needs; a shell without a guard or window keeps the defaults ----

    // The path of the single-instance guard's socket; empty when there is no guard.
    virtual std::string instance_socket_path() const { return {}; }

    // Takes the single-instance guard back after it was given up for an update that was rolled
    // back, ending a launcher of ours that still holds it, and listens for later launches again.
    virtual void take_instance_guard_back() {}

    // Hides the window and the tray icon while a new version is started and on trial: this
    // process stays only to put the old version back should the new one fail. Waits until done.
    virtual void withdraw_for_update() {}

    // After a rollback: the tray icon comes back, and the window is shown.
    virtual void return_from_update() { show_window(); }

    // Whether the main window is shown now; false while it is hidden in the tray.
    virtual bool window_shown() { return true; }

    // Shows, unminimises and focuses the main window. Callable from any thread.
    virtual void show_window() {}
};

}  // namespace tarnik
