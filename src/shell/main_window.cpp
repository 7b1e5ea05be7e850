#include "shell/main_window.hpp"

#include <wx/filesys.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/platform/platform.hpp"
#include "support/process.hpp"

namespace tarnik {

wxFSFile* PageHandler::GetFile(const wxString& uri) {
    const std::string url = uri.utf8_string();
    if (!is_app_url(url)) return nullptr;
    std::string path = url.substr(kAppOrigin.size());
    if (path.empty()) path = "/";
    const PageFile& file = find_page_file(page_files(), path);
    auto it = cache_.find(file.path);
    if (it == cache_.end()) {
        auto body = decompress_page_file(file);
        if (!body) return nullptr;
        it = cache_.emplace(file.path, std::move(*body)).first;
    }
    return new wxFSFile(new wxMemoryInputStream(it->second.data(), it->second.size()), uri,
                        wxString::FromUTF8(file.mime.data(), file.mime.size()), wxEmptyString, wxDateTime::Now());
}

MainFrame::MainFrame(const WindowConfig& c)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(c.title), wxDefaultPosition, wxDefaultSize,
              (wxDEFAULT_FRAME_STYLE & ~((c.resizable ? 0 : wxRESIZE_BORDER) | (c.maximizable ? 0 : wxMAXIMIZE_BOX)))) {
}

void MainFrame::set_focus() {
    Raise();
    platform::focus_window(GetHandle());
}

void MainFrame::present(const WindowConfig& c) {
    if (!c.visible) return;
    Show(true);
    if (c.focused) set_focus();
}

namespace {
void open_externally(const std::string& url) {
    if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:"))
        (void)spawn_detached(platform::url_opener(), {url}, false);
}
}  // namespace

void keep_page_in_its_window(wxWebView& webview) {
    webview.Bind(wxEVT_WEBVIEW_NAVIGATING, [](wxWebViewEvent& event) {
        const std::string url = event.GetURL().utf8_string();
        if (is_app_url(url)) return;
        event.Veto();
        open_externally(url);
    });
    webview.Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& event) { open_externally(event.GetURL().utf8_string()); });
}

wxIcon icon_from_rgba(std::span<const unsigned char> rgba) {
    wxImage image(32, 32, false);
    image.InitAlpha();
    unsigned char* rgb = image.GetData();
    unsigned char* alpha = image.GetAlpha();
    for (std::size_t i = 0; i < 32 * 32; ++i) {
        rgb[i * 3] = rgba[i * 4];
        rgb[i * 3 + 1] = rgba[i * 4 + 1];
        rgb[i * 3 + 2] = rgba[i * 4 + 2];
        alpha[i] = rgba[i * 4 + 3];
    }
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

}  // namespace tarnik
