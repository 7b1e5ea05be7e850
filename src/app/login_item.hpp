#pragma once
// Opening the launcher at login, so that the engine runs again after a restart of the computer
// without anyone opening TARNIK by hand. The system's own record is the only state, so that what
// the user switches in the system's settings and what the tray shows never disagree: on Linux an
// XDG autostart entry, on macOS the app's login item.
//
// A start at login passes kLoginStartArgument, which only that record writes: the launcher then
// opens no window over the user's desktop. Users are offered no command-line option.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

inline constexpr std::string_view kLoginStartArgument = "--tarnik-login-start";

// Whether the launcher was started by the login record, by its arguments (the program first).
bool started_at_login(int argc, const char* const* argv);

enum class LoginItemState {
    off,
    on,
    needs_approval,  // recorded, but the system waits for the user to allow it (macOS)
};

// The login record of the running launcher on this system.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual LoginItemState state() const = 0;
    virtual Status set(bool on) = 0;
    // At each start: a record that names another copy of the launcher (the bundle was moved) is
    // written anew for this one; anything else is left as the user or the system left it.
    virtual Status follow_move() = 0;
    // Shows where the user allows a login item the system holds back; nothing where none is.
    virtual void open_approval_settings() {}
};

// The running launcher's login record; none when the system offers no place for one (no home)
// or the running executable cannot be found.
std::unique_ptr<LoginItem> system_login_item();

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

// The XDG autostart entry of one executable (the record on Linux).
class XdgLoginItem final : public LoginItem {
public:
    XdgLoginItem(std::filesystem::path entry, std::filesystem::path executable)
        : entry_(std::move(entry)), executable_(std::move(executable)) {}

    LoginItemState state() const override { return enabled() ? LoginItemState::on : LoginItemState::off; }
    Status set(bool on) override { return on ? enable() : disable(); }

    // An entry of ours that the desktop starts, whichever executable it names.
    bool enabled() const;
    // Writes the entry for this executable (its folder made if missing).
    Status enable();
    // Removes the entry; none there is no failure.
    Status disable();
    // An enabled entry that names another executable (the bundle was moved) is written anew for
    // this one; anything else is left as it is.
    Status follow_move() override;

private:
    std::optional<std::filesystem::path> named() const;
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

}  // namespace tarnik
