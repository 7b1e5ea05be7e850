#pragma once
// The launcher's window, and the page it shows on the app's own scheme.
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/webview.h>

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "ports/window.hpp"
#include "shell/app.hpp"

namespace tarnik {

// Serves the embedded page on the app's own scheme; unknown paths get "/index.html".
class PageHandler final : public wxWebViewHandler {
public:
    PageHandler() : wxWebViewHandler("tarnik") {}
    wxFSFile* GetFile(const wxString& uri) override;

private:
    // Decompressed once, kept for the life of the process (the page is small).
    std::map<std::string_view, std::string> cache_;
};

class MainFrame final : public wxFrame, public AppWindow {
public:
    explicit MainFrame(const WindowConfig& c);
    void show() override { Show(true); }
    void hide() override { Hide(); }
    void minimize() override { Iconize(true); }
    void unminimize() override {
        if (IsIconized()) Iconize(false);
    }
    void set_focus() override;
    // Shows the window at the start, focused, as the configuration says (it may keep it hidden).
    void present(const WindowConfig& c);
};

// The web view shows the app's own page only: a link to anywhere else (http, https, mailto) opens
// in the user's browser, a new window included, and nothing else opens at all.
void keep_page_in_its_window(wxWebView& webview);

// A 32 x 32 RGBA image as the toolkit's icon.
wxIcon icon_from_rgba(std::span<const unsigned char> rgba);

}  // namespace tarnik
