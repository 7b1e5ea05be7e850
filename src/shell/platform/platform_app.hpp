#pragma once
// The toolkit's application object, with what a platform's toolkit port adds to it.
#include <wx/app.h>

namespace tarnik::platform {

class PlatformApp : public wxApp {
protected:
    // The app was opened again (from Finder, the Dock or `open`) while it runs: on macOS AppKit
    // sends the running process a reopen event instead of starting a second one. Elsewhere a
    // second start is a second process, which the single-instance guard hands over.
    virtual void on_reopen() {}

#if defined(__WXOSX__)
    // wx's own answer only de-iconises a window.
    void MacReopenApp() override { on_reopen(); }
#endif
};

}  // namespace tarnik::platform
