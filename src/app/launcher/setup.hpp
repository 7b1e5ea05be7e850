#pragma once
#include "shell/app.hpp"

namespace tarnik {

// Runs once the event loop is ready and the window exists: the tray first, then the engine.
Status setup_step(App& app);

}  // namespace tarnik
