#pragma once
// Replacing the running application bundle with the verified archive's bundle, then starting it:
// the swap, the new version's proof and trial, the rollback when it fails them, and the recovery
// of an install that a killed launcher left unfinished. apply_update_in takes what it needs from
// the process as parameters (ApplyEnvironment), so that tests can run it on scratch folders.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ports/handover.hpp"
#include "ports/shell_port.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "update/download.hpp"
#include "update/state_file.hpp"

namespace tarnik {

// The moments of replacing the bundle at which the disk changes, in the order they happen. A
// step hook sees each just before it happens.
enum class ApplyStep {
    write_archive,       // the archive file is written to the temporary folder
    record_install,      // the state file records the install (its journal), before the disk changes
    clear_extraction,    // leftover extraction folders are removed: this process's, and those of
                         // earlier processes that have ended
    create_extraction,   // the extraction folder is made beside the running bundle
    unpack,              // tar unpacks the archive into it
    find_bundle,         // the new bundle is looked for in it
    flush_new_bundle,    // the unpacked files and folders are flushed to the disk
    record_swap,         // the journal names both bundles: from here on the swap may have happened
    clear_backup,        // a leftover backup is removed
    exchange,            // the new and the running bundle trade places in one step
    keep_old_as_backup,  // after the exchange: the old bundle moves to the backup path
    move_aside,          // without the exchange: the running bundle moves to the backup path
    move_in,             // without the exchange: the new bundle moves to the running bundle's path
    flush_swap,          // the bundles' folder is flushed, so the swap is on disk before clean-up
    remove_extraction,   // clean-up
    remove_archive,
    stop_engine,     // the old engine is asked to end and waited for: never two engines at once
    relaunch,        // the window withdrawn, the guard handed over and the new bundle started
    await_proof,     // the new instance has the deadline to prove itself
    record_trial,    // it did: the journal says so
    trial,           // the new instance is on trial; this process holds the old bundle ready
    remove_backup,   // the trial passed: the old bundle goes
    forget_install,  // the journal is cleared, and this process ends
    // It did not: the old bundle comes back.
    record_failed,      // the version is remembered as one that cannot start here
    restore,            // the failed and the old bundle trade places in one step
    move_failed_aside,  // without the exchange: the failed bundle moves out of the way
    move_back,          // without the exchange: the old bundle moves back to its path
    remove_failed,      // the failed bundle is removed
    recover,            // the journal cleared, the guard taken back, the engine started again and
                        // the window shown
};

// Trades the names of two directory entries in one step where the file system can
// (renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on macOS): at no moment
// is either name missing. 0, or the errno value (ENOSYS where the system has no such call).
int exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

// What replacing the running bundle needs from the process it runs in.
struct ApplyEnvironment {
    std::string executable;                        // path of the running executable
    std::filesystem::path temp_dir;                // where the archive file is written
    long pid = 0;                                  // names the archive file and the extraction folder
    std::function<void()> release_instance_guard;  // so the new process starts on its own
    std::function<Status(const std::filesystem::path& bundle)> relaunch;  // starts the new bundle
    std::function<void()> exit_now;                                       // ends the process at once with status 0
    // Ends the old engine before the new bundle starts; optional.
    std::function<void()> stop_engine = nullptr;
    // From the swap on, an engine that ends is not started again (from a bundle being replaced it
    // could start half old, half new); released at a rollback. Both optional.
    std::function<void()> hold_engine = nullptr;
    std::function<void()> release_engine = nullptr;
    // Hides the window and the tray icon before the new instance starts (this process stays,
    // without window and engine, until the new one has been on trial); optional.
    std::function<void()> withdraw = nullptr;
    // Waits for the started instance to prove itself within the deadline. Empty: it is not
    // waited for (counted as proved, with the new version).
    std::function<ProofResult(std::chrono::milliseconds)> await_proof = nullptr;
    std::chrono::milliseconds proof_deadline = kProofDeadline;
    // Holds the proved instance through its trial. Empty: no trial (counted as passed).
    std::function<TrialOutcome(std::chrono::milliseconds)> trial = nullptr;
    std::chrono::milliseconds trial_period = kTrialPeriod;
    // Ends the new instance (what was started, and what holds the guard) before the old bundle
    // comes back; optional.
    std::function<void()> end_new_instance = nullptr;
    // After the old bundle is back: take the guard again, show the window.
    std::function<void()> recover = nullptr;
    // After a quit during the wait or the trial has put the old bundle back: end the process.
    // Empty: exit_now.
    std::function<void()> quit_now = nullptr;
    // The versions the rollback text names.
    std::string new_version{};
    std::string running_version{};
    // How the new and the running bundle trade places in one step; 0 or an errno value. Empty:
    // always by two renames, with a moment in which no bundle is at the running bundle's path.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange = exchange_entries;
    std::function<void(ApplyStep)> before_step = nullptr;  // optional; sees each step before it happens
    // Whether the unpacked bundle may replace the running one by its code signature, asked before
    // the swap; optional (new_bundle_keeps_running_signer in the product).
    std::function<Status(const std::filesystem::path& new_bundle)> check_signer = nullptr;
    // Whether the unpacked bundle can start on this system, asked before the swap; optional
    // (check_bundle_starts_here in the product). A refusal is remembered like a failed start.
    std::function<Status(const std::filesystem::path& new_bundle)> check_starts = nullptr;
    // The launcher's state file: the install's journal and the versions that cannot start here.
    // Optional (nothing is recorded).
    const StateFile* state = nullptr;
};

// The text with which an install ends whose new version did not prove itself and was rolled back:
// "새 버전 시작 실패 — 이전 버전을 유지합니다. (새 {new}, 유지 {kept})".
inline constexpr std::string_view kRolledBack = "새 버전 시작 실패 — 이전 버전을 유지합니다.";
std::string rolled_back_text(std::string_view new_version, std::string_view kept_version);

// The text with which an install declines while another one of the same bundle's folder runs.
inline constexpr std::string_view kInstallBusy = "다른 업데이트가 진행 중 — 이번 업데이트를 건너뜁니다.";

// Unpacks `archive` beside the running bundle, swaps the bundles, stops the engine, starts the new
// one and waits for its proof and its trial; then ends the process. Without proof, or when the
// trial fails, it puts the old bundle back, recovers and fails with rolled_back_text. It returns
// only with an error - unless `exit_now` returns, as a test's does.
Status apply_update_in(ArchiveFile archive, const ApplyEnvironment& env);

// One install at a time per folder of bundles: an exclusive lock on the folder itself, held from
// before the unpacking to the end of the trial. Fails with kInstallBusy while another holds it
// (after `patience`).
Result<Fd> take_install_lock(const std::filesystem::path& folder,
                             std::chrono::milliseconds patience = std::chrono::seconds(1));

// Before a download: fails with kInstallBusy while another install of the folder's bundles runs
// (the new version of an update on trial, say, which would otherwise download for nothing).
Status check_no_install_running(const std::filesystem::path& folder);

// What a launcher finds at its start of an install that did not end (the launcher was killed).
enum class Recovery {
    nothing,   // no unfinished install
    busy,      // its launcher still runs (it holds the lock): left alone
    finished,  // the new version had proved itself: it stays and the old one is removed
    undone,    // it had not: the old version is back at the bundle's path
};

struct RecoveryResult {
    Recovery outcome = Recovery::nothing;
    std::optional<InstallJournal> journal;  // the install it was about
};

// Finishes or undoes the install that `state`'s journal records, whichever launcher version runs
// it, and clears the journal. The bundles are known by their folders' identities, so a bundle put
// there since by someone else is never moved or removed.
RecoveryResult recover_unfinished_install(
    const StateFile& state, const std::filesystem::path& temp_dir,
    const std::function<int(const std::filesystem::path&, const std::filesystem::path&)>& exchange = exchange_entries);

// Starts the bundle at `bundle` as a new process that outlives ours. On macOS through Launch
// Services ("/usr/bin/open -n"); elsewhere the bundle's own executable (named as the running one)
// in a session of its own. `ended`, when given, is set once the started process has ended; `pid`,
// when given, receives the started process's id (elsewhere than macOS, where it is not the app's).
// `in_background`: the new instance is to start hidden, and must not take the focus (macOS).
Status start_bundle(const std::filesystem::path& bundle, const std::filesystem::path& running_executable,
                    std::shared_ptr<std::atomic<bool>> ended = nullptr,
                    std::shared_ptr<std::atomic<long>> pid = nullptr, bool in_background = false);

// What replacing the bundle of this process needs beyond the shell.
struct InstallContext {
    ShellPort& shell;
    std::function<void()> stop_engine;  // ends the engine (bounded)
    // From the swap to the rollback (or the end), an engine that ends is not started again; the
    // release starts it again if it ended meanwhile.
    std::function<void()> hold_engine = nullptr;
    std::function<void()> release_engine = nullptr;
    bool unattended = false;
    std::string new_version;
};

// The same for this process; returns only with an error text.
Failure apply_update_macos(ArchiveFile archive, const InstallContext& context);

// The system's temporary folder ($TMPDIR, else /tmp), where this process's archive file lives.
std::filesystem::path system_temp_dir();

}  // namespace tarnik
