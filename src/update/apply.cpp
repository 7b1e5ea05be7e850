// Replacing the running application bundle with the verified archive's bundle, then starting it.
#include "update/apply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/file.h>
#include <algorithm>
#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tarnik/build_settings.hpp"
#include "update/archive_listing.hpp"
#include "update/code_signature.hpp"
#include "update/delta.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/place.hpp"
#include "update/startable.hpp"
#include "update/update_quit.hpp"

namespace tarnik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarFailed = "tar 해제 실패";
constexpr std::string_view kNoNewBundle = "새 .app 번들을 찾지 못함";
constexpr std::string_view kSwapFailed = "번들 교체 실패: ";

// Removes a leftover of an earlier update at `path` - only a directory owned by this user. The
// folder beside the bundle may be writable by others: whatever else lies at such a name (another
// user's folder, a link planted to lead the removal elsewhere) is left alone, and a link is never
// followed, neither at `path` nor below it.
// Gives the owner write and search permission on every folder of ours under the folder open as
// `dir_fd` (an archive may unpack folders without them, which would keep their content from being
// removed). Links are not followed.
void make_removable(int dir_fd) {
    const int walk_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (walk_fd < 0) return;
    DIR* d = ::fdopendir(walk_fd);
    if (d == nullptr) {
        ::close(walk_fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        (void)::fchmodat(dir_fd, e->d_name, (st.st_mode & 07777) | S_IRWXU, 0);
        Fd child(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.valid()) make_removable(child.get());
    }
    ::closedir(d);
}

void remove_leftover(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    std::error_code failed;
    fs::remove_all(path, failed);  // removes links below it, never what they point at
    if (!failed) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.valid()) make_removable(top.get());
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Flushes the file or directory open as `fd` to the disk. On macOS fsync hands the data to the
// drive only; the caller ends with a full flush of the drive's cache (flush_drive).
int sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // A file system that cannot flush (some network and user-space ones) cannot be helped;
        // refusing every update there would protect nothing.
        if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) return 0;
        return errno;
    }
    return 0;
}

int flush_drive([[maybe_unused]] int fd) {
#if defined(__APPLE__)
    // One full flush writes out the drive's whole cache, so every fsync before it is on the disk.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    return sync_fd(fd);  // file systems without it (network volumes)
#else
    return 0;
#endif
}

// Flushes every file and folder under the folder open as `dir_fd`, then the folder itself, so
// that the unpacked bundle is whole on disk before it takes the running bundle's place. Links are
// not followed. 0 or the first errno value.
int sync_tree(int dir_fd) {
    const int walk_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (walk_fd < 0) return errno;
    DIR* d = ::fdopendir(walk_fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(walk_fd);
        return err;
    }
    int err = 0;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            break;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
        Fd child(::openat(dir_fd, e->d_name, flags));
        if (child.get() < 0) {
            err = errno;
            break;
        }
        err = S_ISDIR(st.st_mode) ? sync_tree(child.get()) : sync_fd(child.get());
        if (err != 0) break;
        errno = 0;
    }
    if (err == 0 && errno != 0) err = errno;
    ::closedir(d);
    if (err == 0) err = sync_fd(dir_fd);
    return err;
}

Status sync_path(const fs::path& path, bool whole_tree) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(last_os_error());
    int err = whole_tree ? sync_tree(fd.get()) : sync_fd(fd.get());
    if (err == 0) err = flush_drive(fd.get());
    if (err != 0) return fail(os_error_text(err));
    return {};
}

// Extraction folders of earlier updates whose process has ended: a launcher killed just after
// the swap leaves the old bundle in one. Folders of processes that still run (another user's
// launcher beside the same bundle, or a process id in use again) are left alone.
void remove_stale_extractions(const fs::path& parent, long own_pid) {
    DIR* d = ::opendir(parent.c_str());
    if (d == nullptr) return;
    std::vector<fs::path> stale;
    constexpr std::string_view kPrefix = ".halvorin-update-";
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(kPrefix)) continue;
        const std::string_view digits = name.substr(kPrefix.size());
        long pid = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // Only names this code makes: the process id in plain decimal.
        if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid == own_pid ||
            std::to_string(pid) != digits)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(parent / std::string(name));
    }
    ::closedir(d);
    for (const auto& p : stale) remove_leftover(p);
}

// The first entry of `dir`, in the order the file system lists them, whose name ends in ".app".
Result<std::optional<fs::path>> find_new_bundle(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(last_os_error());
    std::optional<fs::path> found;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (has_app_extension(name)) {
            found = dir / std::string(name);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Errors with which an exchange says it cannot be done here, though two renames may: the file
// system has no exchange (EINVAL, ENOSYS, ENOTSUP), the names lie on different volumes (EXDEV), or
// permissions allow the renames but not the exchange - the exchange moves the running bundle into
// another folder, which needs write permission on the bundle itself, the rename beside it does not
// (EACCES, EPERM). Anything else is a failure of the swap itself.
bool exchange_unavailable(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV || err == EACCES ||
           err == EPERM;
}

void at_step(const ApplyEnvironment& env, ApplyStep step) {
    if (env.before_step) env.before_step(step);
}

// Puts the new bundle at the running bundle's path and the old one at the backup path.
Status swap_bundles(const fs::path& bundle, const fs::path& new_bundle, const fs::path& backup,
                    const ApplyEnvironment& env) {
    if (env.exchange) {
        at_step(env, ApplyStep::exchange);
        const int err = env.exchange(new_bundle, bundle);
        if (err == 0) {
            // The running bundle's path held a whole bundle throughout. The old one now lies where
            // the new one was; it is kept at the backup path until the clean-up, as after the two
            // renames. Should that move fail it stays in the extraction folder, which the clean-up
            // removes all the same: the new version is in place either way.
            at_step(env, ApplyStep::keep_old_as_backup);
            (void)::rename(new_bundle.c_str(), backup.c_str());
            return {};
        }
        // Nothing has moved.
        if (!exchange_unavailable(err)) return fail(std::string(kSwapFailed) + os_error_text(err));
    }
    at_step(env, ApplyStep::move_aside);
    if (::rename(bundle.c_str(), backup.c_str()) != 0) return fail(last_os_error());
    at_step(env, ApplyStep::move_in);
    if (::rename(new_bundle.c_str(), bundle.c_str()) != 0) {
        const int err = errno;
        // Put the running version back where it was; if even that fails it stays at the backup.
        (void)::rename(backup.c_str(), bundle.c_str());
        return fail(std::string(kSwapFailed) + os_error_text(err));
    }
    return {};
}

// Puts the old bundle (at the backup path) back at the running bundle's path, and the failed one
// where the clean-up removes it: at the backup path after the exchange, in the extraction folder
// after the two renames.
Status restore_backup(const fs::path& bundle, const fs::path& backup, const fs::path& extract_dir,
                      const ApplyEnvironment& env) {
    if (env.exchange) {
        at_step(env, ApplyStep::restore);
        const int err = env.exchange(backup, bundle);
        if (err == 0) return {};
        if (!exchange_unavailable(err)) return fail(std::string(kSwapFailed) + os_error_text(err));
    }
    at_step(env, ApplyStep::move_failed_aside);
    std::error_code ec;
    fs::remove_all(extract_dir, ec);
    if (::rename(bundle.c_str(), extract_dir.c_str()) != 0) return fail(std::string(kSwapFailed) + last_os_error());
    at_step(env, ApplyStep::move_back);
    if (::rename(backup.c_str(), bundle.c_str()) != 0) {
        const std::string err = last_os_error();
        (void)::rename(extract_dir.c_str(), bundle.c_str());  // a bundle at its path, even the failed one
        return fail(std::string(kSwapFailed) + err);
    }
    return {};
}

}  // namespace

fs::path system_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

int exchange_entries(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
    return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(__linux__) && defined(RENAME_EXCHANGE)
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#elif defined(__linux__) && defined(SYS_renameat2)
    // A C library older than its wrapper; the kernel may still have the call.
    constexpr unsigned kRenameExchange = 1u << 1;
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange) == 0 ? 0 : errno;
#else
    (void)a;
    (void)b;
    return ENOSYS;
#endif
}

std::string rolled_back_text(std::string_view new_version, std::string_view kept_version) {
    return std::string(kRolledBack) + " (새 " + std::string(new_version) + ", 유지 " + std::string(kept_version) + ")";
}

namespace {

// The running bundle (Name.app/Contents/MacOS/executable, three levels up) and the folder it lies in.
Result<std::pair<fs::path, fs::path>> running_bundle(const std::string& executable) {
    auto bundle = running_bundle_of(executable);
    if (!bundle) return fail(bundle.error());
    return std::pair{*bundle, bundle->parent_path()};
}

}  // namespace

// The recovery of an unfinished install, for a caller that holds the folder's install lock.
Recovery recover_unfinished_install_locked(const StateFile& state, const fs::path& temp_dir,
                                           const std::function<int(const fs::path&, const fs::path&)>& exchange);

namespace {

// Removes what an install left in the temporary folder: the archive, when it is a file of ours.
void remove_own_archive(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    ::unlink(path.c_str());
}

void record(const ApplyEnvironment& env, const std::function<void(LauncherState&)>& change) {
    if (env.state == nullptr) return;
    // A journal that cannot be written loses only the recovery of a launcher killed half-way.
    if (auto written = env.state->update(change); !written) log_error("update state: " + written.error());
}

// Where the old bundle lies once the swap is done: the backup path, or, just after the exchange,
// the extraction folder.
std::optional<fs::path> find_by_id(const EntryId& id, std::initializer_list<fs::path> places) {
    for (const auto& p : places)
        if (entry_id(p) == id) return p;
    return std::nullopt;
}

}  // namespace

Result<Fd> take_install_lock(const fs::path& folder, std::chrono::milliseconds patience) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(last_os_error());
    // Another launcher's check before its download holds the lock for a moment only.
    const auto until = std::chrono::steady_clock::now() + patience;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(last_os_error());
        if (std::chrono::steady_clock::now() >= until) return fail(Reason::install_busy, std::string(kInstallBusy));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fd;
}

Status check_no_install_running(const fs::path& folder) {
    auto lock = take_install_lock(folder, std::chrono::milliseconds(0));
    if (!lock && lock.error().reason == Reason::install_busy) return fail(lock.error());
    return {};
}

Status apply_update_in(ArchiveFile archive, const ApplyEnvironment& env) {
    auto where = running_bundle(env.executable);
    if (!where) return fail(where.error());
    const fs::path bundle = where->first, parent = where->second;
    const std::string id = std::to_string(env.pid);
    const fs::path archive_path = archive.path;
    const fs::path extract_dir = parent / (".halvorin-update-" + id);
    std::error_code ec;

    // One install of this folder's bundles at a time: a second launcher (the same user logged in
    // twice, or another user) must not clear the backup the first one still needs.
    auto lock = take_install_lock(parent);
    if (!lock) {
        remove_own_archive(archive_path);
        return fail(lock.error());
    }
    // A launcher of ours killed half-way through an install leaves it to be finished or undone
    // before another one starts.
    if (env.state != nullptr) {
        const auto pending = env.state->load().install;
        const Recovery recovered = !pending ? Recovery::nothing
                                   : pending->bundle.parent_path() == parent
                                       ? recover_unfinished_install_locked(*env.state, env.temp_dir, env.exchange)
                                       : recover_unfinished_install(*env.state, env.temp_dir, env.exchange).outcome;
        // The journal has room for one install: another of ours that still runs keeps it.
        if (recovered == Recovery::busy) {
            remove_own_archive(archive_path);
            return fail(Reason::install_busy, std::string(kInstallBusy));
        }
    }

    // From the download to the swap, whatever fails removes what the install put on disk at once:
    // an archive and a half-unpacked folder that stay would keep the disk full.
    bool clean_up_on_failure = true;
    const auto refuse = [&](Failure failure) -> Status {
        if (clean_up_on_failure) {
            remove_leftover(extract_dir);
            remove_own_archive(archive_path);
            record(env, [](LauncherState& s) { s.install.reset(); });
        }
        return fail(std::move(failure));
    };

    // The listing is judged before anything is made: only files, folders and links inside one
    // bundle, no device or set-uid file, and no more than the archive can honestly hold. A delta
    // says in its signed index what the whole new bundle holds.
    const bool from_delta = archive.kind == ArchiveFile::Kind::delta;
    std::optional<DeltaIndex> delta;
    std::uint64_t needed = 0;
    if (from_delta) {
        auto index = read_delta_index(archive.fd.get(), archive.size);
        if (!index) return refuse(index.error());
        needed = index->unpacked_bytes;
        delta = std::move(*index);
    } else {
        auto listing = read_archive_listing(archive.fd.get(), unpacked_cap(archive.size));
        if (!listing) return refuse(listing.error());
        needed = listing->unpacked_bytes;
    }
    if (auto space = check_free_space(parent, needed); !space) return refuse(space.error());
    // tar reads from the start of the file, through the descriptor.
    if (!from_delta && ::lseek(archive.fd.get(), 0, SEEK_SET) != 0) return refuse(last_os_error());

    InstallJournal journal{.phase = InstallJournal::Phase::unpacking,
                           .bundle = bundle,
                           .pid = env.pid,
                           .from_version = env.running_version,
                           .to_version = env.new_version,
                           .old_bundle = entry_id(bundle).value_or(EntryId{}),
                           .new_bundle = {}};
    at_step(env, ApplyStep::record_install);
    record(env, [&](LauncherState& s) { s.install = journal; });

    at_step(env, ApplyStep::clear_extraction);
    remove_leftover(extract_dir);  // usually absent; a leftover of an earlier attempt otherwise
    remove_stale_extractions(parent, env.pid);
    at_step(env, ApplyStep::create_extraction);
    // Made afresh: anything still at the name (not ours to remove) fails the install rather than
    // receive the unpacked files.
    if (::mkdir(extract_dir.c_str(), 0777) != 0) {
        const std::string err = last_os_error();
        clean_up_on_failure = false;  // what lies at the name is not ours
        remove_own_archive(archive_path);
        record(env, [](LauncherState& s) { s.install.reset(); });
        return fail(err);
    }

    at_step(env, ApplyStep::unpack);
    if (delta) {
        // The new bundle is made from the running bundle's own files and the delta's patches,
        // each file checked against the signed listing; from here on it is treated as if it had
        // been unpacked.
        if (auto rebuilt = rebuild_from_delta(archive.fd.get(), *delta, bundle, extract_dir / delta->bundle); !rebuilt)
            return refuse(rebuilt.error());
    } else {
        // Owners and set-id bits are never taken from the archive, not even by a launcher run as root.
        auto tar = run_and_wait(
            "/usr/bin/tar",
            {"-x", "-z", "-f", "-", "--no-same-owner", "--no-same-permissions", "-C", utf8_lossy(extract_dir.native())},
            archive.fd.get());
        if (!tar) return refuse(tar.error());
        if (*tar != 0) return refuse(std::string(kTarFailed));
    }

    at_step(env, ApplyStep::find_bundle);
    auto found = find_new_bundle(extract_dir);
    if (!found) return refuse(found.error());
    if (!*found) return refuse(std::string(kNoNewBundle));
    const fs::path new_bundle = **found;
    // A release signed by someone else is refused even with a valid update signature.
    if (env.check_signer) {
        if (auto signer = env.check_signer(new_bundle); !signer) return refuse(signer.error());
    }
    // A release that cannot start on this system (a library it needs is missing, a newer macOS)
    // is never swapped in, and not tried again unattended.
    if (env.check_starts) {
        if (auto starts = env.check_starts(new_bundle); !starts) {
            record(env, [&](LauncherState& s) { remember_failed(s, env.new_version); });
            return refuse(starts.error());
        }
    }

    // The new bundle is on disk, whole, before it replaces the running one: a power cut after
    // the swap must not leave a bundle of empty or missing files in its place.
    at_step(env, ApplyStep::flush_new_bundle);
    if (auto synced = sync_path(extract_dir, true); !synced) return refuse(synced.error());

    // From here an engine that ends waits: one started from a bundle being replaced could be half
    // old, half new.
    if (env.hold_engine) env.hold_engine();
    bool engine_held = static_cast<bool>(env.hold_engine);
    const auto release_engine = [&] {
        if (engine_held && env.release_engine) env.release_engine();
        engine_held = false;
    };

    const fs::path backup = bundle.native() + ".old";  // Name.app -> Name.app.old
    journal.phase = InstallJournal::Phase::swapping;
    journal.new_bundle = entry_id(new_bundle).value_or(EntryId{});
    at_step(env, ApplyStep::record_swap);
    record(env, [&](LauncherState& s) { s.install = journal; });
    at_step(env, ApplyStep::clear_backup);
    remove_leftover(backup);
    if (auto swapped = swap_bundles(bundle, new_bundle, backup, env); !swapped) {
        release_engine();
        return refuse(swapped.error());
    }
    clean_up_on_failure = false;
    log_info("update: version " + env.new_version + " swapped in for " + env.running_version);

    // The swap itself reaches the disk before the old bundle is removed. Should this fail, the
    // new version is in place all the same; the old one is kept (at the backup path or in the
    // extraction folder) and the journal has it undone at the next start.
    at_step(env, ApplyStep::flush_swap);
    if (auto synced = sync_path(parent, false); !synced) {
        release_engine();
        return synced;
    }

    at_step(env, ApplyStep::remove_extraction);
    remove_leftover(extract_dir);
    at_step(env, ApplyStep::remove_archive);
    fs::remove(archive_path, ec);

    // A quit from now on (the system's at log-out, or the user's) puts the old version back first.
    UpdateQuit::instance().arm();
    struct Disarm {
        ~Disarm() { UpdateQuit::instance().disarm(); }
    } disarm;

    // The old bundle stays at the backup path until the new version has proved itself and been
    // on trial.
    at_step(env, ApplyStep::stop_engine);
    if (env.stop_engine) env.stop_engine();
    // The new process must not find us holding the single-instance guard and hand over to a
    // process that is about to end, nor find our window beside its own.
    at_step(env, ApplyStep::relaunch);
    if (env.withdraw) env.withdraw();
    if (env.release_instance_guard) env.release_instance_guard();
    Status started = env.relaunch(bundle);
    if (!started) log_error("update: the new version could not be started: " + started.error());
    ProofResult proof{Proof::ended};
    if (started) {
        at_step(env, ApplyStep::await_proof);
        proof = env.await_proof ? env.await_proof(env.proof_deadline) : ProofResult{Proof::proved, env.new_version};
    }
    // A new instance that proves itself as another version would find itself older than the
    // channel again and update for ever: that is no proof.
    bool failed = !(proof.proof == Proof::proved && same_version(proof.version, env.new_version));
    bool quit = proof.proof == Proof::quit;
    if (!failed)
        log_info("update: version " + env.new_version + " proved itself; on trial for " +
                 std::to_string(env.trial_period.count()) + " ms");
    else if (proof.proof == Proof::ended)
        log_error("update: version " + env.new_version + " ended before it proved itself");
    else if (proof.proof == Proof::silent)
        log_error("update: version " + env.new_version + " did not prove itself within " +
                  std::to_string(env.proof_deadline.count()) + " ms");
    else if (quit)
        log_info("update: a quit came while version " + env.new_version + " was to prove itself");
    if (!failed) {
        journal.phase = InstallJournal::Phase::trial;
        at_step(env, ApplyStep::record_trial);
        record(env, [&](LauncherState& s) { s.install = journal; });
        at_step(env, ApplyStep::trial);
        const TrialOutcome outcome = env.trial ? env.trial(env.trial_period) : TrialOutcome::passed;
        if (outcome == TrialOutcome::passed || outcome == TrialOutcome::goodbye) {
            log_info("update: version " + env.new_version + " passed its trial and stays; " + env.running_version +
                     " ends");
            at_step(env, ApplyStep::remove_backup);
            remove_leftover(backup);
            at_step(env, ApplyStep::forget_install);
            record(env, [](LauncherState& s) { s.install.reset(); });
            env.exit_now();
            return {};
        }
        failed = true;
        quit = outcome == TrialOutcome::quit;
        if (!quit)
            log_error("update: version " + env.new_version + " ended during its trial; putting " + env.running_version +
                      " back");
    } else if (proof.proof == Proof::proved) {
        log_error("update: the new instance proved itself as " + proof.version + ", not " + env.new_version);
    }

    // The new version did not prove itself, failed its trial, or we are asked to quit: it is
    // ended, and the old one goes back to its path, the same way.
    if (env.end_new_instance) env.end_new_instance();
    at_step(env, ApplyStep::record_failed);
    journal.phase = InstallJournal::Phase::swapping;  // a kill from here on undoes, never finishes
    record(env, [&](LauncherState& s) {
        s.install = journal;
        // A quit is the user's, not the version's fault.
        if (!quit) remember_failed(s, env.new_version);
    });
    if (auto restored = restore_backup(bundle, backup, extract_dir, env); !restored) {
        log_error("update: could not put " + env.running_version + " back: " + restored.error().logged());
        release_engine();
        if (env.recover) env.recover();
        return restored;
    }
    log_info("update: rolled back from " + env.new_version + " to " + env.running_version);
    at_step(env, ApplyStep::remove_failed);
    remove_leftover(backup);
    remove_leftover(extract_dir);
    (void)sync_path(parent, false);
    at_step(env, ApplyStep::recover);
    record(env, [](LauncherState& s) { s.install.reset(); });
    if (quit) {
        if (env.quit_now)
            env.quit_now();
        else
            env.exit_now();
        return {};
    }
    release_engine();
    if (env.recover) env.recover();
    return fail(Failure(Reason::install_rolled_back, rolled_back_text(env.new_version, env.running_version))
                    .with_detail("new", env.new_version)
                    .with_detail("kept", env.running_version));
}

Recovery recover_unfinished_install_locked(const StateFile& state, const fs::path& temp_dir,
                                           const std::function<int(const fs::path&, const fs::path&)>& exchange) {
    const LauncherState loaded = state.load();
    if (!loaded.install) return Recovery::nothing;
    const InstallJournal j = *loaded.install;
    const auto forget = [&] {
        (void)state.update([&](LauncherState& s) {
            if (s.install == j) s.install.reset();
        });
    };
    const fs::path& bundle = j.bundle;
    const fs::path parent = bundle.parent_path();
    const fs::path backup = bundle.native() + ".old";
    const fs::path extract_dir = parent / (".halvorin-update-" + std::to_string(j.pid));
    const fs::path in_extraction = extract_dir / bundle.filename();
    const auto clean_up = [&] {
        remove_leftover(extract_dir);
        remove_own_archive(archive_file_path(temp_dir, j.pid));
        remove_own_archive(delta_file_path(archive_file_path(temp_dir, j.pid)));
    };
    const auto at_bundle = entry_id(bundle);

    Recovery result = Recovery::nothing;
    if (at_bundle && *at_bundle == j.old_bundle) {
        // The swap never happened, or was undone: what the install made goes.
        if (j.new_bundle != EntryId{} && entry_id(backup) == j.new_bundle) remove_leftover(backup);
        clean_up();
        result = j.phase == InstallJournal::Phase::unpacking ? Recovery::nothing : Recovery::undone;
    } else if (at_bundle && j.new_bundle != EntryId{} && *at_bundle == j.new_bundle) {
        const auto old_at = find_by_id(j.old_bundle, {backup, in_extraction});
        if (j.phase == InstallJournal::Phase::trial || !old_at) {
            // Proved (or nothing to go back to): the new version stays.
            if (old_at) remove_leftover(*old_at);
            clean_up();
            result = Recovery::finished;
        } else {
            // Not proved: the old version comes back, the same way a rollback brings it.
            int err = exchange ? exchange(*old_at, bundle) : ENOSYS;
            if (err != 0 && exchange_unavailable(err)) {
                const fs::path aside = parent / (".halvorin-update-" + std::to_string(j.pid) + "-failed");
                remove_leftover(aside);
                err = ::rename(bundle.c_str(), aside.c_str()) == 0 ? 0 : errno;
                if (err == 0) {
                    if (::rename(old_at->c_str(), bundle.c_str()) != 0) {
                        err = errno;
                        (void)::rename(aside.c_str(), bundle.c_str());
                    } else {
                        remove_leftover(aside);
                    }
                }
            }
            if (err != 0) {
                log_error("update: could not put the old version back: " + os_error_text(err));
                return Recovery::busy;  // left for a later start; the journal stays
            }
            // The failed bundle now lies where the old one was.
            remove_leftover(*old_at);
            clean_up();
            result = Recovery::undone;
        }
    } else if (!at_bundle && entry_id(backup) == j.old_bundle) {
        // Between the two renames: the old bundle goes back to its path.
        if (::rename(backup.c_str(), bundle.c_str()) != 0) return Recovery::busy;
        clean_up();
        result = Recovery::undone;
    } else {
        // Someone else's bundle at the path, or nothing of ours left: only our own leftovers go.
        clean_up();
    }
    (void)sync_path(parent, false);
    forget();
    if (result == Recovery::finished)
        log_info("update: the unfinished install of " + j.to_version + " was finished; it had proved itself");
    else if (result == Recovery::undone)
        log_info("update: the unfinished install of " + j.to_version + " was undone; " + j.from_version + " is back");
    return result;
}

RecoveryResult recover_unfinished_install(const StateFile& state, const fs::path& temp_dir,
                                          const std::function<int(const fs::path&, const fs::path&)>& exchange) {
    const LauncherState loaded = state.load();
    if (!loaded.install) return {};
    const fs::path parent = loaded.install->bundle.parent_path();
    auto lock = take_install_lock(parent);
    if (!lock) {
        // Its launcher still runs: it holds the lock. A folder that is gone leaves nothing to do.
        if (lock.error().reason == Reason::install_busy) return {Recovery::busy, loaded.install};
        (void)state.update([&](LauncherState& s) {
            if (s.install == loaded.install) s.install.reset();
        });
        return {Recovery::nothing, loaded.install};
    }
    return {recover_unfinished_install_locked(state, temp_dir, exchange), loaded.install};
}

Status start_bundle(const fs::path& bundle, const fs::path& running_executable,
                    std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<std::atomic<long>> pid,
                    bool in_background) {
#if defined(__APPLE__)
    (void)running_executable;
    // `open` ends as soon as Launch Services has the app; its end says nothing about the app's,
    // and its process id is not the app's (the app's comes with its connection). "-g" keeps a
    // new instance that is to start hidden from taking the user's focus.
    (void)ended;
    (void)pid;
    std::vector<std::string> args{"-n"};
    if (in_background) args.emplace_back("-g");
    args.push_back(bundle.string());
    return spawn_detached("/usr/bin/open", args, false);
#else
    (void)in_background;  // a new process here takes no focus of its own accord
    int started = 0;
    auto r = spawn_detached((bundle / "Contents" / "MacOS" / running_executable.filename()).string(), {}, true,
                            [ended = std::move(ended)](int, int) {
                                if (ended) ended->store(true);
                            },
                            &started);
    if (r && pid) pid->store(started);
    return r;
#endif
}

Failure apply_update_macos(ArchiveFile archive, const InstallContext& context) {
    auto exe = current_exe_path();
    if (!exe) return exe.error();
    ShellPort& shell = context.shell;
    const fs::path executable = *exe;
    auto started_ended = std::make_shared<std::atomic<bool>>(false);
    auto started_pid = std::make_shared<std::atomic<long>>(0);
    std::optional<SuccessorWait> successor;
    const HandoverState state{.hidden = context.unattended && !shell.window_shown(),
                              .from_version = std::string(kAppVersion)};
    ApplyEnvironment env{
        .executable = *exe,
        .temp_dir = system_temp_dir(),
        .pid = static_cast<long>(::getpid()),
        // The guard's socket path is the meeting place: the new instance finds us there once it
        // holds the guard.
        .release_instance_guard =
            [&shell, &successor, &state] {
                const std::string path = shell.instance_socket_path();
                shell.release_instance_guard();
                if (path.empty()) return;
                auto opened = SuccessorWait::open(path, state);
                if (opened) successor.emplace(std::move(*opened));
            },
        .relaunch =
            [executable, started_ended, started_pid, hidden = state.hidden](const fs::path& bundle) {
                return start_bundle(bundle, executable, started_ended, started_pid, hidden);
            },
        // At once, without the shell's orderly exit: the new version is running.
        .exit_now =
            [] {
                std::fflush(nullptr);
                ::_exit(0);
            },
        .stop_engine = context.stop_engine,
        .hold_engine = context.hold_engine,
        .release_engine = context.release_engine,
        .withdraw = [&shell] { shell.withdraw_for_update(); },
        .await_proof =
            [&successor, started_ended](std::chrono::milliseconds deadline) {
                // Without a meeting place there is nothing to wait for; the old way: end.
                if (!successor) return ProofResult{Proof::proved, std::string(kAppVersion)};
                return successor->wait(
                    deadline, [started_ended] { return started_ended->load(); }, UpdateQuit::instance().descriptor());
            },
        .trial =
            [&successor](std::chrono::milliseconds period) {
                if (!successor) return TrialOutcome::passed;
                return successor->trial(period, UpdateQuit::instance().descriptor());
            },
        .end_new_instance =
            [&successor, started_ended, started_pid] {
                if (successor) successor->end_successor();
                // What we started ourselves, while it runs (once ended and reaped, its id may
                // name another process).
                const long pid = started_pid->load();
                if (pid > 0 && !started_ended->load()) {
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (!started_ended->load() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            },
        .recover =
            [&shell, &successor] {
                successor.reset();
                // Whatever still holds the guard is ended first: the user never gets two launchers.
                shell.take_instance_guard_back();
                shell.return_from_update();
            },
        .quit_now =
            [&successor] {
                successor.reset();
                std::fflush(nullptr);
                ::_exit(0);
            },
        .new_version = context.new_version,
        .running_version = std::string(kAppVersion),
        .check_signer = new_bundle_keeps_running_signer,
        .check_starts =
            [executable](const fs::path& new_bundle) {
                return check_bundle_starts_here(new_bundle, executable.filename().string());
            },
        .state = &launcher_state_file(),
    };
    auto applied = apply_update_in(std::move(archive), env);
    if (applied) ::_exit(0);  // not reached: exit_now does not return
    return applied.error();
}

}  // namespace tarnik
