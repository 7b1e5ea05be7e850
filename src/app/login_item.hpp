#pragma once
// Opening the launcher at login, so that the engine runs again after a restart of the computer
// without anyone opening TARNIK by hand. The system's own record is the only state, so that what
// the user switches in the system's settings and what the tray shows never disagree: on Linux an
// XDG autostart entry, on macOS the app's login item.
//
// A start at login passes kLoginStartArgument, which only that record writes: the launcher then
// opens no window over the user's desktop. Users are offered no command-line option.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tarnik {

inline constexpr std::string_view kLoginStartArgument = "--tarnik-login-start";

// Whether the launcher was started by the login record, by its arguments (the program first),
// or by the arguments a second launch hands over (without the program).
bool started_at_login(int argc, const char* const* argv);
bool started_at_login(const std::vector<std::string>& args);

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

// What the launcher does about opening at login while it runs: the tray's switch, the first
// sign-in's default, and the window of a start at login. Toolkit-free; the record and the
// "switched on once" mark come from outside.
class LoginPolicy {
public:
    struct Marks {
        std::function<bool()> offered;  // opening at login was switched on at an earlier first sign-in
        std::function<void()> offer;    // ... and now is
    };
    // `item` may be none (no place for a record): then the switch shows off and does nothing.
    LoginPolicy(std::unique_ptr<LoginItem> item, bool started_at_login, Marks marks);

    // Whether the tray's switch shows its mark.
    bool on() const;
    // The tray's switch was chosen: on becomes off and off on. A record the system holds back
    // for the user's approval shows where it is given.
    void toggle();
    // An engine status. The first one that says signed in switches opening at login on, once for
    // good (from then on the engine has work to do at every login); a user who switched it off
    // again is not overruled. Returns whether the window must be shown: at a start at login, the
    // first status says signed out, and nothing can run until the user signs in.
    bool engine_status(bool signed_in);
    // Whether a tray host shows the icon, once that is known at a start at login: without one the
    // window is the only way to the launcher, and is shown. Returns whether to show it now.
    bool tray_known(bool shown_by_host);

private:
    std::unique_ptr<LoginItem> item_;
    bool at_login_;
    Marks marks_;
    bool first_status_seen_ = false;
    bool offer_settled_ = false;
    bool window_decided_ = false;
};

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
