#pragma once
// Supervision of the engine `halvorin-desk`: its start, the lines it writes (routed to page
// events) and the lines we write to it.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/json.hpp"
#include "support/process.hpp"
#include "support/result.hpp"
#include "support/shell_port.hpp"

namespace tarnik {

inline constexpr std::string_view kEngineName = "halvorin-desk";
inline constexpr std::string_view kEngineNotRunning = "엔진이 실행 중이 아닙니다.";
inline constexpr std::string_view kEngineLockError = "engine lock";

// The one piece of managed state: the engine lock and, once started, the engine's stdin. The
// handle is never cleared, not even after the engine has ended; writes then fail with the
// operating system's text.
struct EngineState {
    std::mutex lock;
    std::optional<std::unique_ptr<ChildStdin>> handle;
    int pid = 0;  // the engine's process id once started; 0 before
};

// Writes `message` as one compact JSON line. Errors: "engine lock", "엔진이 실행 중이 아닙니다.",
// or the write's operating-system text.
Status send_engine(EngineState& state, const Json& message);

// Starts the engine beside our executable with "--headless" and its reader task. Never fails
// the caller: a failure is an error-level diagnostic and the launcher runs on without engine.
void spawn_engine(EngineState& state, ShellPort& shell);

// What an engine line asks of the launcher.
enum class EngineAction { none, emit_status, emit_org_select, emit_self_update, exit };

struct RoutedLine {
    EngineAction action = EngineAction::none;
    Json payload;  // the engine's whole object, for the emit actions
};

// What the router finds in one line.
struct ScannedLine {
    EngineAction action = EngineAction::none;
    std::string_view payload;  // the engine's object as it wrote it (a view into the line), for the emit actions
};

// Routes one line (without its line end): trimmed, read as exactly one JSON value, dispatched on
// the string member "evt" of an object. Anything else is `none`: malformed JSON, text after the
// value, a NUL byte, invalid UTF-8, nesting deeper than 127 levels.
ScannedLine scan_engine_line(std::string_view line);

// The same, with the payload read into a Json value.
RoutedLine route_engine_line(std::string_view line);

// Routes an output chunk: invalid UTF-8 discards the whole chunk; otherwise every line in it,
// in order, acts on the shell (events emitted with the engine's object as JSON text, exit
// requested).
void route_engine_chunk(std::string_view chunk, ShellPort& shell);

// The reader task's body: drains the engine's events until the channel ends.
void run_engine_reader(std::shared_ptr<ProcessEvents> events, ShellPort& shell);

// The page event name for an action that emits one.
std::string_view page_event_name(EngineAction action);

// Ends the engine before the launcher hands over to another instance: closes its input (the
// engine's signal to end, as at the launcher's own end) and waits up to `grace` for it to exit;
// one that is still there then is killed, so that two engines never run at once. True when no
// engine runs any more.
bool stop_engine(EngineState& state, std::chrono::milliseconds grace);
inline constexpr std::chrono::milliseconds kEngineStopGrace = std::chrono::seconds(10);

}  // namespace tarnik
