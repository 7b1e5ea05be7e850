#pragma once
// What the launcher tells the user outside its window, which is usually hidden: the tray's status
// (its tooltip, the first line of its menu, the attention icon) and the system notifications. They
// follow what the core already tells the page - the engine's status and its end, the answers of
// the update commands - in the workspace's language, as the page does. Toolkit-free: the shell
// only draws the tray and posts the notifications.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/command.hpp"
#include "ports/notifications.hpp"
#include "ports/shell_port.hpp"
#include "ports/tray.hpp"
#include "support/failure.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

// The page's interface locales; Korean is the default and the fallback.
enum class AttentionLocale : std::uint8_t { ko, en, ja, zh_tw, zh_cn, vi, th, id, ms };

// The page's normalizeLocale: whatever the engine reports as the workspace's locale ("en_US",
// " VI-vn ", "zh-Hant-TW") as one of the locales; unknown languages are Korean.
AttentionLocale normalize_locale(std::string_view value);

// Whether an update that failed for `reason` failed for something the user can change: where
// the app lies, the room on the disk, the system's version.
bool user_can_act_on(Reason reason);

// The state machine. Each event returns the notification it deserves, if any: only while the
// user cannot see the window (`window_shown` false), whose page says it all itself, and each at
// most once per occurrence.
class Attention {
public:
    // An engine status: whether the user is signed in (its loggedIn is true) and the workspace's
    // locale (its orgLocale). The turn from signed in to signed out is told.
    std::optional<Notice> engine_status(bool signed_in, std::string_view org_locale, bool window_shown);
    // The engine ended for good; told once.
    std::optional<Notice> engine_stopped(bool window_shown);
    // The answer of an update check: the version it offers, or a refusal.
    std::optional<Notice> update_checked(const Result<Json>& answer, bool window_shown);
    // An install of the version the last check offered begins.
    void install_started(bool window_shown);
    // ... and ends with `answer` (an install that succeeds ends the process instead).
    std::optional<Notice> install_ended(const Result<Json>& answer, bool window_shown);

    TrayStatus tray_status() const;
    AttentionLocale locale() const { return locale_; }

private:
    std::optional<Notice> refused(const Failure& failure, const std::string& version, bool window_shown);

    AttentionLocale locale_ = AttentionLocale::ko;
    std::optional<bool> signed_in_;  // none before the engine's first status
    bool engine_stopped_ = false;
    std::string offered_;                    // the version the last check offered
    std::optional<std::string> installing_;  // the version being installed
    // The window was hidden when the install began: the user did not see it run, and the window
    // that a rollback shows again may be far from them.
    bool install_unseen_ = false;
    std::optional<std::pair<std::string, std::string>> rolled_back_;  // (new, kept)
    std::set<std::string, std::less<>> refusals_told_;                // per version
};

// Where the machine's outcomes go, and what it asks of the shell. Everything but `on_ui` is
// called on the UI thread.
struct AttentionOutlets {
    std::function<void(std::function<void()>)> on_ui;  // runs a task on the UI thread; any thread
    std::function<bool()> window_shown;
    std::function<void(const TrayStatus&)> show_tray;  // called when the status changes
    std::function<void(const Notice&)> notify;
    std::function<void(bool signed_in)> engine_status;  // each engine status read; may be empty
};

// Feeds the machine from what the core tells the page and the page's update commands, and sends
// its outcomes to the outlets. Lives for the life of the process.
class AttentionHub : public std::enable_shared_from_this<AttentionHub> {
public:
    static std::shared_ptr<AttentionHub> create(AttentionOutlets outlets);

    // A shell for the engine to speak through: everything passes on to `shell` (the one given
    // first) unchanged; its status and its end also reach the machine. It lives as long as the hub.
    ShellPort& engine_port(ShellPort& shell);

    // The page's commands as they are called (UI thread) and answered (any thread).
    void command_called(std::string_view name, const Json& args);
    void command_answered(std::string_view name, const Result<Json>& answer);

    TrayStatus tray_status() const { return machine_.tray_status(); }  // UI thread

private:
    class EnginePort;
    explicit AttentionHub(AttentionOutlets outlets);
    void status_arrived(std::string payload_json);  // any thread
    void take_status();                             // UI thread
    void stopped();                                 // any thread
    void publish(std::optional<Notice> notice);     // UI thread

    AttentionOutlets outlets_;
    Attention machine_;
    std::optional<TrayStatus> published_;
    std::unique_ptr<EnginePort> engine_port_;
    // Engine statuses come from the engine's reader, one line after another and sometimes a
    // flood of them: what waits for the UI thread is the latest of each run of one sign-in state.
    struct PendingStatus {
        bool signed_in = false;
        std::string locale;
    };
    std::mutex status_lock_;
    std::vector<PendingStatus> pending_statuses_;
};

}  // namespace tarnik
