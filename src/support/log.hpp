#pragma once
// The launcher's diagnostics. A line goes to the file log once one is installed (start_file_log in
// support/log_file.hpp) and to a sink when one is set (tests set one to see what was reported).
// Before either reaches a line, every text registered with never_log is cut out of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnik {

using LogSink = std::function<void(std::string_view)>;

enum class LogLevel : std::uint8_t { info, error };

// Where the file log takes its lines: the level and the message, already redacted.
using LogWriter = std::function<void(LogLevel, std::string_view)>;

void log_error(std::string_view message);
// What happened, for a reader after the fact (an engine's start, an update check's outcome).
void log_info(std::string_view message);

// Replaces the sink (an empty function removes it). Returns the previous one.
LogSink set_log_sink(LogSink sink);
// Replaces the writer (an empty function removes it). Returns the previous one.
LogWriter set_log_writer(LogWriter writer);

// What a secret is replaced with in a log line.
inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter texts are not taken: they would blank out ordinary words, and no session token,
// authorisation code or verifier the launcher handles is that short.
inline constexpr std::size_t kShortestSecret = 8;
// The most secrets kept; the oldest gives way. A sign-in registers three.
inline constexpr std::size_t kMostSecrets = 64;

// From now on `secret` never reaches a log line: wherever it appears, even inside a longer word,
// it is replaced by kRedacted, and a line that ends in its first kShortestSecret or more bytes
// (one cut short before the secret's end) has that end replaced too.
void never_log(std::string secret);

// `message` with every registered secret replaced, as the sink and the writer receive it.
std::string redacted(std::string_view message);

}  // namespace tarnik
