#pragma once
// The toolkit's application object, with what a platform's toolkit port adds to it.
#include <wx/app.h>

#include "shell/platform/platform.hpp"

namespace tarnik::platform {

class PlatformApp : public wxApp {
protected:
    // The app was opened again (from Finder, the Dock or `open`) while it runs: on macOS AppKit
    // sends the running process a reopen event instead of starting a second one. Elsewhere a
    // second start is a second process, which the single-instance guard hands over.
    virtual void on_reopen() {}

    // The system has launched the app; `by_login_item`: its login item started it, and the
    // window stays hidden. Called once, after OnInit has asked for it with launch_when_ready();
    // the setup step follows once the event loop is up.
    virtual void on_launched(bool by_login_item) = 0;

    // For OnInit, once the window exists. Only when AppKit has finished launching is it known on
    // macOS whether the login item started the app, so the window waits for that there; elsewhere
    // the app is launched at once.
    void launch_when_ready() {
#if !defined(__WXOSX__)
        on_launched(false);
#endif
    }

#if defined(__WXOSX__)
    // wx's own answer only de-iconises a window.
    void MacReopenApp() override { on_reopen(); }

    // AppKit has finished launching: the launch's open-application event is still the current
    // Apple event, and says whether the login item started the app.
    void OSXOnDidFinishLaunching() override {
        wxApp::OSXOnDidFinishLaunching();
        on_launched(launched_as_login_item());
    }
#endif
};

}  // namespace tarnik::platform
