// The bare reference of the start benchmark: the least a wxWidgets program needs to show the
// launcher's kind of window (same size) with the same system web view, loading a one-line page
// whose script posts one message, as the launcher's page does when it asks for app_version.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/webview.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><script>window.webkit.messageHandlers.bare.postMessage('{\"command\":\"app_version\"}')</script>";

class BareApp final : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bare reference");
        auto* view = wxWebView::New(wxWebViewBackendDefault);
        view->Create(frame, wxID_ANY, "about:blank");
        view->AddScriptMessageHandler("bare");
        view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
                   [](wxWebViewEvent& event) { messages_ += !event.GetString().empty(); });
        frame->SetClientSize(wxSize(420, 640));
        view->SetPage(kPage, "");
        frame->Show(true);
        return true;
    }

private:
    static inline int messages_ = 0;
};

}  // namespace

wxIMPLEMENT_APP(BareApp);
