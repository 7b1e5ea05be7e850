// Work handed to the UI thread from anywhere: the toolkit's own queue of calls.
#include <wx/app.h>

#include "shell/app.hpp"

namespace tarnik {

void App::run_on_ui(std::function<void()> task) {
    if (wxTheApp == nullptr) return;
    wxTheApp->CallAfter([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // Nothing may unwind into the toolkit's event loop.
        }
    });
}

}  // namespace tarnik
