#pragma once
// Self-update: the availability check, the verified download and the replacement of the running
// application bundle. The two commands use the compiled-in channel; the inner functions take the
// channel's values as parameters so that tests can point them at loopback servers and short
// time-outs.
#include <chrono>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/shell_port.hpp"
#include "tarnik/build_settings.hpp"
#include "update/backoff.hpp"
#include "update/handover.hpp"
#include "update/manifest.hpp"
#include "update/preflight.hpp"
#include "update/startable.hpp"
#include "update/state_file.hpp"

namespace tarnik {

inline constexpr std::chrono::milliseconds kManifestTimeout = std::chrono::seconds(10);
// The archive download ends when no byte has moved for this long, and in any case after the
// generous total: a large bundle on a slow line still arrives, a dead one does not hold us.
inline constexpr std::chrono::milliseconds kDownloadStall = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(30);
// Anything smaller is an error page or a truncated file, never a launcher: a macOS bundle with
// its libraries is several MB, a Linux one (the system provides the libraries) several hundred KB.
inline constexpr std::size_t kMinMacArchiveSize = 1'000'000;
inline constexpr std::size_t kMinLinuxArchiveSize = 100'000;
#if defined(__APPLE__)
inline constexpr std::size_t kMinArchiveSize = kMinMacArchiveSize;
#else
inline constexpr std::size_t kMinArchiveSize = kMinLinuxArchiveSize;
#endif
// The most a host can make us read. A manifest is a few hundred bytes; a launcher archive a few
// dozen MiB. Past these the answer is refused, before it fills the memory or the disk.
inline constexpr std::uint64_t kMaxManifestSize = 1u << 20;
inline constexpr std::uint64_t kMaxArchiveSize = std::uint64_t{1} << 30;
inline constexpr std::string_view kManifestTooLarge = "매니페스트가 너무 큽니다 (1 MiB 초과).";
inline constexpr std::string_view kArchiveTooLarge = "다운로드가 너무 큽니다 (1 GiB 초과) — 설치를 중단합니다.";

// An archive's bytes in memory (an archive made or read by hand; a download never is).
using ArchiveBytes = std::string;

// The archive file of one update: created afresh, exclusive and owner-only, and kept open from
// the download to the unpacking. Everything after the download reads it through `fd`, never by
// its name, which in a shared temporary folder someone else could point at another file.
struct ArchiveFile {
    Fd fd;
    std::filesystem::path path;
    std::uint64_t size = 0;  // bytes written
};

// "{temp_dir}/halvorin-update-{pid}.tar.gz"
std::filesystem::path archive_file_path(const std::filesystem::path& temp_dir, long pid);

// Creates the archive file: whatever lies at that name (a leftover of an earlier attempt, or
// something another user placed in a shared temporary folder) is removed first, and the file is
// then created exclusively, owner-only, without following a link.
Result<ArchiveFile> create_archive_file(const std::filesystem::path& path);

// Appends `bytes` to the archive file. A failed write (typically a full disk) removes the file:
// an incomplete archive is of no use, and on a full disk it would hold the last free space.
Status append_archive(ArchiveFile& file, std::string_view bytes);

// ---- the manifest and the check ----

// "{url}?t={whole seconds since 1970}" (0 for a clock before 1970).
std::string manifest_request_url(std::string_view manifest_url, std::chrono::system_clock::time_point now);

// Downloads the manifest afresh (no-cache headers, a "?t=" that changes every second), whatever
// the response status, and reads it strictly.
Result<UpdateManifest> fetch_manifest(std::string_view manifest_url = kUpdateManifestUrl,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                      std::chrono::milliseconds timeout = kManifestTimeout);

// Where the update comes from and what it is compared with.
struct UpdateChannel {
    std::string manifest_url{kUpdateManifestUrl};
    std::string running_version{kAppVersion};
    std::string public_key{kUpdatePublicKey};  // minisign public key, Base64
    std::chrono::milliseconds manifest_timeout = kManifestTimeout;
    std::chrono::milliseconds download_timeout = kDownloadTimeout;
    std::uint64_t max_archive_size = kMaxArchiveSize;
    // Whose archive is installed, and the running system's version where its archive names the
    // oldest it starts on (macOS).
    UpdatePlatform platform = kThisPlatform;
    std::optional<std::string> os_version = running_macos_version();
};

// The manifest's version text when it is newer than the running one and has a complete artifact
// for this platform; otherwise null.
Result<Json> check_update_from(const UpdateChannel& channel);

// The command `check_update`.
Result<Json> check_update();

// ---- download and verification ----

// The expected digest as published, made comparable: surrounding white space removed, every
// leading "sha256:" removed, A-Z lowered.
std::string normalize_digest(std::string_view published);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// How far a download is: the bytes received so far, and the announced length when the server
// gave one.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The page event that reports an update download's progress, with {"received": n, "total": n}
// ("total" null when the length is unknown).
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

// Passes progress on to `report` only when it shows: at the first piece, at every whole percent,
// at the end, and, while the length is unknown, at most every `interval`. Keeps the page's thread
// free of an event per network read.
DownloadProgress throttled_progress(std::function<void(std::uint64_t, std::optional<std::uint64_t>)> report,
                                    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// Downloads the archive into `file` as it arrives (status not looked at), hashing it on the way,
// so the archive is never held in memory. Then checks the whole file: the size floor, then the
// digest. A body over `max_size` is refused as soon as it shows. `progress`, when given, follows
// the body as it arrives.
Status download_verified(ArchiveFile& file, const std::string& url, std::string_view expected_digest,
                         std::chrono::milliseconds timeout = kDownloadTimeout,
                         const DownloadProgress& progress = nullptr, std::uint64_t max_size = kMaxArchiveSize);

// Checks the minisign signature (Base64 of the whole .minisig file) of `archive` with
// `public_key` (Base64 of a minisign public key). Only pre-hashed signatures are accepted. With
// `signed_for`, the trusted comment must name that version and file (check_trusted_comment).
Status verify_signature(std::string_view archive, std::string_view signature_text,
                        std::string_view public_key = kUpdatePublicKey,
                        std::optional<SignedFor> signed_for = std::nullopt);

// The same checks as far as they need no archive: the text decodes and parses, the key reads, the
// signature is a pre-hashed one by that key, its global signature covers its trusted comment, and
// with `signed_for` the comment fits. Judged before anything is downloaded.
Status check_signature_text(std::string_view signature_text, std::string_view public_key = kUpdatePublicKey,
                            std::optional<SignedFor> signed_for = std::nullopt);

// verify_signature for the archive file, read whole through its descriptor.
Status verify_signature(const ArchiveFile& archive, std::string_view signature_text,
                        std::string_view public_key = kUpdatePublicKey,
                        std::optional<SignedFor> signed_for = std::nullopt);

// ---- replacing the bundle ----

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
    stop_engine,         // the old engine is asked to end and waited for: never two engines at once
    relaunch,            // the window withdrawn, the guard handed over and the new bundle started
    await_proof,         // the new instance has the deadline to prove itself
    record_trial,        // it did: the journal says so
    trial,               // the new instance is on trial; this process holds the old bundle ready
    remove_backup,       // the trial passed: the old bundle goes
    forget_install,      // the journal is cleared, and this process ends
    // It did not: the old bundle comes back.
    record_failed,       // the version is remembered as one that cannot start here
    restore,             // the failed and the old bundle trade places in one step
    move_failed_aside,   // without the exchange: the failed bundle moves out of the way
    move_back,           // without the exchange: the old bundle moves back to its path
    remove_failed,       // the failed bundle is removed
    recover,             // the journal cleared, the guard taken back, the engine started again and
                         // the window shown
};

// Trades the names of two directory entries in one step where the file system can
// (renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on macOS): at no moment
// is either name missing. 0, or the errno value (ENOSYS where the system has no such call).
int exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

// What replacing the running bundle needs from the process it runs in.
struct ApplyEnvironment {
    std::string executable;               // path of the running executable
    std::filesystem::path temp_dir;       // where the archive file is written
    long pid = 0;                         // names the archive file and the extraction folder
    std::function<void()> release_instance_guard;                      // so the new process starts on its own
    std::function<Status(const std::filesystem::path& bundle)> relaunch;  // starts the new bundle
    std::function<void()> exit_now;       // ends the process at once with status 0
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

// The same for an archive in memory: it is first written to the archive file in `env.temp_dir`.
Status apply_update_in(ArchiveBytes archive, const ApplyEnvironment& env);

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
RecoveryResult recover_unfinished_install(const StateFile& state, const std::filesystem::path& temp_dir,
                                          const std::function<int(const std::filesystem::path&,
                                                                  const std::filesystem::path&)>& exchange = exchange_entries);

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
    std::function<void()> stop_engine;     // ends the engine (bounded)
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

// ---- the install command ----

// What an install judges before it downloads, and how it was started.
struct InstallGuards {
    std::function<Status()> check_place = nullptr;  // can the running bundle be replaced where it lies?
    UpdateBackoff* backoff = nullptr;               // versions whose install failed in this run
    const StateFile* state = nullptr;               // versions that could not start here, for good
    bool unattended = false;                        // not started by a press on the pill
};

// The text with which an unattended install declines a version that could not start here before
// (refused before the swap, no proof, or a failed trial), in this run or an earlier one.
inline constexpr std::string_view kKnownNotToStart = "이 시스템에서 시작하지 못한 버전 — 자동 설치를 하지 않습니다.";

// The text with which an unattended install declines a version that already failed in this run.
inline constexpr std::string_view kNotRetried = "이번 실행에서 이미 실패한 버전 — 자동 설치를 다시 하지 않습니다.";

// Check, judge the place and the signature text, download into the archive file at
// `archive_path`, verify and then hand the file and the manifest's version to `apply`. Null when
// there is nothing newer with a complete artifact for this platform; an error text otherwise
// (`apply` returns only with one). An archive that fails a check is removed. Every failure is
// recorded for its version in the back-off (however the install was started); an unattended
// install declines a version found there, or in the state file.
Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                 const std::function<Failure(ArchiveFile, const std::string&)>& apply,
                                 const DownloadProgress& progress = nullptr, const InstallGuards& guards = {});
// The same, for an `apply` that needs no version.
Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                 const std::function<Failure(ArchiveFile)>& apply,
                                 const DownloadProgress& progress = nullptr, const InstallGuards& guards = {});

// The command `install_update`: does not return after a completed install. The download's
// progress reaches the page as `update-progress` events. `mode` "unattended" marks the page's
// own attempts.
// `stop_engine` ends the engine before the new bundle starts; `hold_engine` and `release_engine`
// keep an engine that ends from being started again from the swap until a rollback.
Result<Json> install_update(ShellPort& shell, std::function<void()> stop_engine, std::function<void()> hold_engine,
                            std::function<void()> release_engine, const std::optional<std::string>& mode);

}  // namespace tarnik
