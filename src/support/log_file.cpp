#include "support/log_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "support/utf8.hpp"

namespace tarnik {

namespace fs = std::filesystem;

namespace {

bool is_absolute(const char* text) { return text != nullptr && text[0] == '/'; }

// The user database's home, for a launcher started without HOME.
std::string home_from_user_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return is_absolute(found->pw_dir) ? std::string(found->pw_dir) : std::string();
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    out += prefix;
    out += text;
}

// The escape for the code point, or nothing when it is shown as it is.
std::string escape_for(char32_t c) {
    std::string out;
    switch (c) {
        case U'\n':
            return "\\n";
        case U'\r':
            return "\\r";
        case U'\t':
            return "\\t";
        case U'\\':
            return "\\\\";
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F)
        append_hex(out, "\\x", static_cast<unsigned>(c), 2);
    else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
        append_hex(out, "\\u", static_cast<unsigned>(c), 4);
    return out;
}

// Makes `folder` and what is missing above it, each made 0700. A folder of ours that is open to
// others is closed to them: the log tells what the launcher did.
bool make_folder(const fs::path& folder) {
    fs::path made;
    struct stat st {};
    for (const auto& part : folder) {
        made /= part;
        if (::stat(made.c_str(), &st) == 0) continue;
        if (errno != ENOENT || (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)) return false;
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
    return true;
}

}  // namespace

std::optional<fs::path> log_folder_from(const char* home, const char* xdg_state_home) {
#if defined(__APPLE__)
    (void)xdg_state_home;
    if (!is_absolute(home)) return std::nullopt;
    return fs::path(home) / "Library" / "Logs" / "TARNIK";
#else
    if (is_absolute(xdg_state_home)) return fs::path(xdg_state_home) / "tarnik";
    if (!is_absolute(home)) return std::nullopt;
    return fs::path(home) / ".local" / "state" / "tarnik";
#endif
}

std::optional<fs::path> log_folder() {
    const char* home = std::getenv("HOME");
    std::string from_database;
    if (!is_absolute(home)) {
        from_database = home_from_user_database();
        home = from_database.c_str();
    }
    return log_folder_from(home, std::getenv("XDG_STATE_HOME"));
}

std::string single_line(std::string_view message, std::size_t limit) {
    std::string out;
    out.reserve(std::min(message.size(), limit) + kLogCut.size());
    std::size_t at = 0;
    std::string unit;
    while (at < message.size()) {
        const Utf8Step step = utf8_step(message, at);
        unit.clear();
        if (!step.valid) {
            for (std::size_t i = 0; i < step.length; ++i)
                append_hex(unit, "\\x", static_cast<unsigned char>(message[at + i]), 2);
        } else {
            unit = escape_for(step.code_point);
            if (unit.empty()) unit = message.substr(at, step.length);
        }
        if (out.size() + unit.size() > limit) {
            out += kLogCut;
            break;
        }
        out += unit;
        at += step.length;
    }
    return out;
}

std::string log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch());
    // Whole seconds rounded down, so that a time before 1970 keeps its milliseconds positive.
    auto seconds = duration_cast<std::chrono::seconds>(ms);
    if (seconds > ms) seconds -= std::chrono::seconds(1);
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>((ms - seconds).count()));
    std::string line = stamp;
    line += level == LogLevel::error ? "ERROR " : "INFO ";
    line += single_line(message);
    line += '\n';
    return line;
}

LogFile::LogFile(fs::path folder, std::uint64_t limit)
    : folder_(std::move(folder)), path_(folder_ / kLogFileName), limit_(limit) {}

void LogFile::write(LogLevel level, std::string_view message) noexcept {
    try {
        append(log_line(std::chrono::system_clock::now(), level, message));
    } catch (...) {}  // no memory for the line: it is lost
}

bool LogFile::open_locked() {
    fd_.reset();
    if (!make_folder(folder_)) return false;
    Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0600);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    fd_ = std::move(fd);
    return true;
}

void LogFile::rotate_locked() {
    const std::string base = path_.native();
    for (int n = kOldLogFiles - 1; n >= 1; --n)
        (void)::rename((base + "." + std::to_string(n)).c_str(), (base + "." + std::to_string(n + 1)).c_str());
    (void)::rename(base.c_str(), (base + ".1").c_str());
}

void LogFile::append(std::string_view line) noexcept {
    try {
        std::lock_guard<std::mutex> guard(lock_);
        // Another launcher writing to this folder (the one an update replaces, or its successor)
        // may have rotated the files: the name then holds a new file, and the lines go there.
        struct stat named {};
        if (fd_.valid() && (::stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_))
            fd_.reset();
        if (!fd_.valid() && !open_locked()) return;
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > 0 && size + line.size() > limit_) {
            rotate_locked();
            if (!open_locked()) return;
        }
        while (::write(fd_.get(), line.data(), line.size()) < 0 && errno == EINTR) {}
    } catch (...) {}
}

std::optional<fs::path> start_file_log() {
    auto folder = log_folder();
    if (!folder) return std::nullopt;
    auto file = std::make_shared<LogFile>(*folder);
    set_log_writer([file](LogLevel level, std::string_view message) { file->write(level, message); });
    return folder;
}

}  // namespace tarnik
