/*
 * Keeps the launcher's small persistent state as JSON in the user's own folder and turns it into a
 * LauncherState and back. Loading runs from the file's text through parse_doc to state_from, where
 * unusable input falls back to defaults instead of raising an error. Changes go through
 * StateFile::update, which takes a lock, reads the file afresh, lets the caller edit the state and
 * merges the result over the parsed document before writing it. The install journal inside it is
 * stricter and is read whole or not at all.
 */
#include "update/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#if !defined(__APPLE__)
#include <sys/random.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/utf8.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

namespace fs = std::filesystem;

namespace {

// Exactly 262144 bytes still pass; one more and the file is read as if it were empty.
constexpr std::size_t kMaxStateFile = 256 * 1024;

// These words are the stored format and must stay in step with phase_from. The last return covers
// a value that matches no case.
const char* phase_name(InstallJournal::Phase p) {
    switch (p) {
        case InstallJournal::Phase::unpacking:
            return "unpacking";
        case InstallJournal::Phase::swapping:
            return "swapping";
        case InstallJournal::Phase::trial:
            return "trial";
    }
    return "unpacking";
}

// A word outside this list gives nothing, and journal_from then rejects the whole journal.
std::optional<InstallJournal::Phase> phase_from(std::string_view name) {
    if (name == "unpacking") return InstallJournal::Phase::unpacking;
    if (name == "swapping") return InstallJournal::Phase::swapping;
    if (name == "trial") return InstallJournal::Phase::trial;
    return std::nullopt;
}

// The loop variable is unsigned so that bytes from 0x80 up don't turn negative and index outside
// the digits: 0xE9 gives 14 and 9, hence "e9".
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Reverses hex(), and takes only its lower-case digits. "e9" becomes 14 * 16 + 9 = 233; odd
// lengths and other characters give nothing, while empty text gives an empty string.
std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

Json id_json(const EntryId& id) { return Json{{"dev", id.dev}, {"ino", id.ino}}; }

// Both numbers must be stored as unsigned integers, so a negative, fractional or quoted one is
// refused instead of being converted to a different identity.
std::optional<EntryId> id_from(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto dev = j.find("dev"), ino = j.find("ino");
    if (dev == j.end() || ino == j.end() || !dev->is_number_unsigned() || !ino->is_number_unsigned())
        return std::nullopt;
    return EntryId{dev->get<std::uint64_t>(), ino->get<std::uint64_t>()};
}

Json journal_json(const InstallJournal& j) {
    Json out{{"phase", phase_name(j.phase)},
             {"pid", j.pid},
             {"from", j.from_version},
             {"to", j.to_version},
             {"oldBundle", id_json(j.old_bundle)},
             {"newBundle", id_json(j.new_bundle)}};
    // A path is bytes; JSON text must be UTF-8. Any other path is kept exactly, as hexadecimal.
    const std::string& path = j.bundle.native();
    // Just one of the two keys is written, so the reader can tell plain text from hexadecimal by
    // the key alone.
    if (is_valid_utf8(path))
        out["bundle"] = path;
    else
        out["bundleHex"] = hex(path);
    return out;
}

// All or nothing: one missing or mistyped member discards the journal, so callers never see a
// half-filled one.
std::optional<InstallJournal> journal_from(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    InstallJournal out;
    const auto text = [&](const char* key) -> const std::string* {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* phase = text("phase");
    if (phase == nullptr) return std::nullopt;
    const auto p = phase_from(*phase);
    if (!p) return std::nullopt;
    out.phase = *p;
    // "bundle" wins if both keys are present. With neither, the path stays empty and the check
    // below rejects it.
    if (const std::string* bundle = text("bundle"))
        out.bundle = *bundle;
    else if (const std::string* bytes = text("bundleHex")) {
        auto raw = unhex(*bytes);
        if (!raw) return std::nullopt;
        out.bundle = *raw;
    }
    // A relative path would mean a different place depending on the working directory of the
    // process that reads it.
    if (out.bundle.empty() || !out.bundle.is_absolute()) return std::nullopt;
    const auto pid = j.find("pid");
    if (pid == j.end() || !pid->is_number_integer()) return std::nullopt;
    out.pid = pid->get<long>();
    const std::string* from = text("from");
    const std::string* to = text("to");
    if (from == nullptr || to == nullptr) return std::nullopt;
    out.from_version = *from;
    out.to_version = *to;
    const auto old_id = j.find("oldBundle"), new_id = j.find("newBundle");
    if (old_id == j.end() || new_id == j.end()) return std::nullopt;
    const auto o = id_from(*old_id), n = id_from(*new_id);
    if (!o || !n) return std::nullopt;
    out.old_bundle = *o;
    out.new_bundle = *n;
    return out;
}

// Each member is judged separately, so a bad one leaves its own default and the others are still
// taken.
LauncherState state_from(const Json& doc) {
    LauncherState state;
    if (!doc.is_object()) return state;
    if (const auto failed = doc.find("failedVersions"); failed != doc.end() && failed->is_array())
        for (const auto& v : *failed)
            if (v.is_string() && !v.get_ref<const std::string&>().empty())
                state.failed_versions.push_back(v.get<std::string>());
    if (const auto install = doc.find("install"); install != doc.end()) state.install = journal_from(*install);
    if (const auto offered = doc.find("loginItemOffered"); offered != doc.end() && offered->is_boolean())
        state.login_item_offered = offered->get<bool>();
    if (const auto position = doc.find("rolloutPosition"); position != doc.end() && position->is_number()) {
        const double p = position->get<double>();
        // The range is half-open: 0 is accepted, while 1 is treated as no position at all.
        if (p >= 0 && p < 1) state.rollout_position = p;
    }
    return state;
}

// The known members of `state` written over `doc`, whose other members (a later launcher's) stay.
void merge_into(Json& doc, const LauncherState& state) {
    if (!doc.is_object()) doc = Json::object();
    doc["failedVersions"] = state.failed_versions;
    if (state.install)
        doc["install"] = journal_json(*state.install);
    else
        doc.erase("install");
    // Default values are removed, not written as false or null; otherwise a value from the earlier
    // document would survive being cleared.
    if (state.login_item_offered)
        doc["loginItemOffered"] = true;
    else
        doc.erase("loginItemOffered");
    if (state.rollout_position)
        doc["rolloutPosition"] = *state.rollout_position;
    else
        doc.erase("rolloutPosition");
}

Json parse_doc(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // becomes an empty one.
    Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    return doc.is_object() ? doc : Json::object();
}

// The whole content of a regular file that is ours, at most kMaxStateFile bytes; empty otherwise.
std::string read_own_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > static_cast<off_t>(kMaxStateFile))
        return {};
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        // A read error drops what was already collected, since a truncated document must not pass
        // for the state.
        if (n < 0) return {};
        out.append(buf, static_cast<std::size_t>(n));
        // The file may have grown since fstat, so the limit is checked again on the bytes actually
        // read.
        if (out.size() > kMaxStateFile) return {};
    }
    return out;
}

// The folder for the state: made owner-only with its missing ancestors, ours and not a link.
Status make_state_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    struct stat st {};
    // The error code of create_directories is not consulted: if the folder is absent, this lstat
    // reports it. lstat also sees a link as a link, which the next check refuses.
    if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(os_error_text(ENOTDIR));
    // Any group or other permission triggers the change: 0755 & 077 is 055, so the mode becomes
    // 0700.
    if ((st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
    return {};
}

}  // namespace

// Device and inode stay the same when an entry is renamed within its file system, so they identify
// it independently of its path. A link is identified itself, not its target.
std::optional<EntryId> entry_id(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return EntryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Starts from an empty document, so only known members appear. Invalid UTF-8 is replaced in the
// output, where the default handler would throw.
std::string state_text(const LauncherState& state) {
    Json doc = Json::object();
    merge_into(doc, state);
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

LauncherState read_state_text(std::string_view text) { return state_from(parse_doc(text)); }

// Only absolute values count, and an empty path means there is no place for the state. Outside
// macOS, XDG_STATE_HOME is enough even without HOME.
fs::path launcher_state_dir() {
    const char* home = std::getenv("HOME");
    const bool has_home = home != nullptr && home[0] == '/';
#if defined(__APPLE__)
    if (!has_home) return {};
    return fs::path(home) / "Library" / "Application Support" / std::string(kAppIdentifier);
#else
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return fs::path(state) / "tarnik";
    if (!has_home) return {};
    return fs::path(home) / ".local" / "state" / "tarnik";
#endif
}

// path_ is built from dir_ because `dir` has already been moved from; dir_ must therefore stay
// declared before path_.
StateFile::StateFile(fs::path dir) : dir_(std::move(dir)), path_(dir_.empty() ? fs::path() : dir_ / "state.json") {}

// Takes no lock and relies on update() replacing the file through write_file_atomically.
LauncherState StateFile::load() const {
    if (path_.empty()) return {};
    return read_state_text(read_own_file(path_));
}

// `change` runs at most once, under the lock, and not at all if the folder or lock fails. It must
// not call update() on the same folder: flock treats the second open as another holder, so the
// call would wait forever.
Status StateFile::update(const std::function<void(LauncherState&)>& change) const {
    if (path_.empty()) return fail("no home folder for the launcher's state");
    if (auto made = make_state_dir(dir_); !made) return made;
    // The lock is a file of its own, never replaced, so that every writer locks the same one.
    const fs::path lock_path = dir_ / "state.lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return fail(last_os_error());
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(last_os_error());
    // Read only once the lock is held; an earlier copy could overwrite what another writer has
    // just stored.
    Json doc = parse_doc(read_own_file(path_));
    LauncherState state = state_from(doc);
    change(state);
    // Entries are dropped from the front, where the oldest are: two over the limit removes the
    // first two.
    if (state.failed_versions.size() > kMaxFailedVersions)
        state.failed_versions.erase(state.failed_versions.begin(),
                                    state.failed_versions.end() - static_cast<std::ptrdiff_t>(kMaxFailedVersions));
    merge_into(doc, state);
    return write_file_atomically(path_, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Trims like remember_failed, so surrounding whitespace doesn't hide a match. The file is read on
// each call.
bool StateFile::failed(std::string_view version) const {
    const std::string_view v = trim_unicode_space(version);
    const auto state = load();
    return std::find(state.failed_versions.begin(), state.failed_versions.end(), v) != state.failed_versions.end();
}

double draw_rollout_position() {
    std::uint64_t bits = 0;
#if defined(__APPLE__)
    ::arc4random_buf(&bits, sizeof bits);
#else
    // The kernel's generator; it blocks only before it is first seeded, early in the boot.
    for (std::size_t got = 0; got < sizeof bits;) {
        // A call may deliver fewer bytes than asked, so the next one continues at offset `got`.
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Bytes not obtained stay zero, so the result is still within range; with none obtained it
        // is 0.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
#endif
    // 53 random bits, as many as a double holds below 1: every value equally likely, none 1.
    return static_cast<double>(bits >> 11) * 0x1p-53;
}

// A stored position is returned without locking. Otherwise the draw happens inside update(), which
// looks again because another launcher may have stored one in between.
double StateFile::rollout_position(const std::function<double()>& draw) const {
    if (const auto kept = load().rollout_position) return *kept;
    std::optional<double> position;
    // Under the lock: two launchers starting at once take the same place, whichever drew first.
    const auto stored = update([&](LauncherState& state) {
        if (!state.rollout_position) {
            const double drawn = draw();
            // Anything outside the range, NaN included, becomes 0, so state_from will accept the
            // stored value.
            state.rollout_position = drawn >= 0 && drawn < 1 ? drawn : 0;
        }
        position = state.rollout_position;
    });
    if (!stored) log_error("could not keep the rollout position: " + stored.error().logged());
    // Set whenever the callback ran, even if the write then failed; such a position holds for this
    // call but was not saved.
    if (position) return *position;
    const double drawn = draw();
    return drawn >= 0 && drawn < 1 ? drawn : 0;
}

// A version already listed moves to the end: a, b, c with a failing again becomes b, c, a. That
// keeps the latest failure furthest from the trimming in update().
void remember_failed(LauncherState& state, std::string_view version) {
    const std::string v(trim_unicode_space(version));
    if (v.empty()) return;
    auto& list = state.failed_versions;
    list.erase(std::remove(list.begin(), list.end(), v), list.end());
    list.push_back(v);
}

// Built on the first call, so later changes to HOME or XDG_STATE_HOME have no effect on it.
const StateFile& launcher_state_file() {
    static const StateFile file(launcher_state_dir());
    return file;
}

}  // namespace tarnik
