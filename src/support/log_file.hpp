#pragma once
// The log a support person reads: a few files of at most 1 MiB in the platform's folder for logs,
// one line per event, each with its UTC time stamp and level. The newest lines are in tarnik.log;
// when a line would take it past its limit it becomes tarnik.log.1, tarnik.log.1 becomes
// tarnik.log.2, and so on, the oldest falling away. Writing never fails its caller: a line that
// cannot be written is lost, and the launcher runs on.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/log.hpp"

namespace tarnik {

inline constexpr std::string_view kLogFileName = "tarnik.log";
inline constexpr std::uint64_t kLogFileLimit = std::uint64_t{1} << 20;
// Besides tarnik.log: tarnik.log.1 (the newest) to tarnik.log.3.
inline constexpr int kOldLogFiles = 3;
// The most of a message a line holds, once it is made a single line; the rest is cut.
inline constexpr std::size_t kLogMessageLimit = 8 * 1024;
// What follows a message that was cut.
inline constexpr std::string_view kLogCut = " [cut]";

// The platform's folder for the launcher's log: macOS "$HOME/Library/Logs/TARNIK"; elsewhere
// "$XDG_STATE_HOME/tarnik" when XDG_STATE_HOME is an absolute path, else
// "$HOME/.local/state/tarnik". The home is $HOME when it is an absolute path, else the user
// database's; none when neither gives one (and XDG_STATE_HOME does not help).
std::optional<std::filesystem::path> log_folder();

// The same rule with the environment's values given (null or empty: unset); `home` is used only
// when it is an absolute path.
std::optional<std::filesystem::path> log_folder_from(const char* home, const char* xdg_state_home);

// `message` as one line of text: line breaks and other control characters (C0, DEL, C1, the
// Unicode line and paragraph separators) written as escapes ("\n", "\x1B", "\u2028"), a backslash
// as "\\", bytes that are not UTF-8 as "\xFF". At most `limit` bytes of escapes and characters are
// kept, never half of one; a longer message ends in kLogCut.
std::string single_line(std::string_view message, std::size_t limit = kLogMessageLimit);

// "2027-01-02T16:05:58.123Z ERROR {single_line(message)}\n" ("INFO" for info).
std::string log_line(std::chrono::system_clock::time_point when, LogLevel level, std::string_view message);

// The files of one log folder. Safe to use from any thread; any number of launchers may write to
// the same folder (each line is appended with one write).
class LogFile {
public:
    explicit LogFile(std::filesystem::path folder, std::uint64_t limit = kLogFileLimit);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the line for `message`, now. The folder (0700) and the file (0600) are made when
    // they are missing, at the first line and after any line that could not be written.
    void write(LogLevel level, std::string_view message) noexcept;
    // Appends `line` (one whole line, its line end included) as it is.
    void append(std::string_view line) noexcept;

    const std::filesystem::path& folder() const { return folder_; }

private:
    bool open_locked();
    void rotate_locked();

    const std::filesystem::path folder_;
    const std::filesystem::path path_;
    const std::uint64_t limit_;
    std::mutex lock_;
    Fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Makes a LogFile in log_folder() the log's writer, and returns that folder; nothing when there
// is no home, and the launcher then logs nowhere.
std::optional<std::filesystem::path> start_file_log();

}  // namespace tarnik
