#pragma once
// Error-level diagnostics. The launcher sets no destination: unless a sink is installed, a
// diagnostic goes nowhere. Tests install a sink to see what was reported.
#include <functional>
#include <string_view>

namespace tarnik {

using LogSink = std::function<void(std::string_view)>;

void log_error(std::string_view message);
// What happened, for a reader after the fact (an engine's start, an update check's outcome).
void log_info(std::string_view message);

// Replaces the sink (an empty function removes it). Returns the previous one.
LogSink set_log_sink(LogSink sink);

}  // namespace tarnik
