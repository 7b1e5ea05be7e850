// The folder picker on Linux: the toolkit's own dialog (GTK's file chooser), run modally.
#include <wx/dirdlg.h>

#include "shell/platform/platform.hpp"

namespace tarnik::platform {

namespace {
wxDirDialog* g_picker = nullptr;  // the picker while it is open (UI thread)
}  // namespace

void pick_folder(void*, std::string_view title, std::function<void(std::optional<std::string>)> done) {
    if (g_picker != nullptr) return done(std::nullopt);
    wxDirDialog dialog(nullptr, wxString::FromUTF8(title.data(), title.size()), wxEmptyString,
                       wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    g_picker = &dialog;
    const int answer = dialog.ShowModal();
    g_picker = nullptr;
    if (answer == wxID_OK)
        done(std::string(dialog.GetPath().fn_str()));
    else
        done(std::nullopt);
}

bool cancel_folder_picker() {
    // While the picker's modal loop runs the main loop cannot be ended (the toolkit ignores the
    // request, and the exit would be lost): the picker ends as cancelled, and the main loop once
    // the picker has returned.
    if (g_picker == nullptr) return false;
    g_picker->EndModal(wxID_CANCEL);
    return true;
}

}  // namespace tarnik::platform
