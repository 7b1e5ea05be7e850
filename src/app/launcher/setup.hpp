#pragma once
#include <functional>
#include <optional>

#include "shell/app.hpp"

namespace tarnik {

// Runs once the event loop is ready and the window exists: the tray first, then the engine.
// `started_at_login`: the login record started this launcher (no window unless the user must act).
Status setup_step(App& app, bool started_at_login);

// Before any window: an update of this user's that did not end (the launcher was killed during
// it) is finished or undone. When it was undone under this very process (it is the version that
// did not prove itself), what to run instead: the version put back.
std::optional<std::function<void()>> finish_unfinished_update();

}  // namespace tarnik
