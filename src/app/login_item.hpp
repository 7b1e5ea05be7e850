#pragma once
// Opening the launcher at login, so that the engine runs again after a restart of the computer
// without anyone opening TARNIK by hand. The system's own record is the only state, so that what
// the user switches in the system's settings and what the tray shows never disagree: on Linux an
// XDG autostart entry, on macOS the app's login item.
//
// A start at login passes kLoginStartArgument, which only that record writes: the launcher then
// opens no window over the user's desktop. Users are offered no command-line option.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

inline constexpr std::string_view kLoginStartArgument = "--tarnik-login-start";

// Whether the launcher was started by the login record (its arguments, without the program).
bool started_at_login(int argc, const char* const* argv);

// Where the autostart entry lies: `$XDG_CONFIG_HOME/autostart/ID.desktop` when XDG_CONFIG_HOME
// is an absolute path, else `$HOME/.config/autostart/ID.desktop`; none without an absolute home.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view app_id, const char* xdg_config_home,
                                                          const char* home);

// The autostart entry that starts `executable` with kLoginStartArgument. A path that a desktop
// entry cannot carry (not UTF-8, a control character) is refused.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// The executable that an entry written by autostart_entry_text starts; none for any other text,
// and for an entry the desktop has switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
std::optional<std::filesystem::path> autostart_entry_executable(std::string_view text);

// The XDG autostart entry of one executable.
class XdgLoginItem {
public:
    XdgLoginItem(std::filesystem::path entry, std::filesystem::path executable)
        : entry_(std::move(entry)), executable_(std::move(executable)) {}

    // An entry of ours that the desktop starts, whichever executable it names.
    bool enabled() const;
    // Writes the entry for this executable (its folder made if missing).
    Status enable();
    // Removes the entry; none there is no failure.
    Status disable();
    // An enabled entry that names another executable (the bundle was moved) is written anew for
    // this one; anything else is left as it is.
    Status follow_move();

private:
    std::optional<std::filesystem::path> named() const;
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

}  // namespace tarnik
