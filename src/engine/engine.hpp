#pragma once
// Supervision of the engine `halvorin-desk`: its start, the lines it writes (routed to page
// events) and the lines we write to it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/restart.hpp"
#include "ports/shell_port.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace tarnik {

inline constexpr std::string_view kEngineName = "halvorin-desk";
inline constexpr std::string_view kEngineNotRunning = "엔진이 실행 중이 아닙니다.";
inline constexpr std::string_view kEngineLockError = "engine lock";

// A command the engine took none of for the stall limit (or took only part of): the link is
// given up, the engine's input closed, and the engine started again once it has ended.
inline constexpr std::string_view kEngineStalled = "엔진이 명령을 받지 않습니다 — 엔진을 다시 시작합니다.";
// The page event that tells the page the engine has stopped for good: it ended again and again
// and is no longer started (an empty object), or its program is missing from the bundle
// ({"reason":"engine.missing"}), which no restart can mend.
inline constexpr std::string_view kEngineStoppedEvent = "engine-stopped";

// Whether an engine that ends is started again, shared by the engine's supervising task.
struct EngineSupervision {
    std::mutex lock;
    std::condition_variable changed;
    bool deliberate_stop = false;    // the engine is being stopped on purpose: never started again
    int holds = 0;                   // while above 0 (an update runs), an ended engine waits
    bool ended_during_hold = false;  // ... and is started when the last hold goes
    RestartRule rule;
    std::function<void()> resume;  // starts the engine again after a hold; set by spawn_engine
    // What the supervisor has done so far; `changed` is signalled at each step.
    int starts = 0;                // starts tried, the first included
    int ends = 0;                  // ends of the engine (or failed starts) decided on
    bool restart_pending = false;  // a restart waits for its pause
    // The engine's program is not there (a damaged bundle): reported once, never tried again.
    bool missing = false;
    // How long an engine whose input was closed after a stall may take to end before it is ended.
    std::chrono::milliseconds stall_end_grace{5'000};
};

// The one piece of managed state: the engine lock and, once started, the engine's stdin. The
// handle stays after the engine has ended, so writes fail with the operating system's text,
// until the engine is started again and its new input takes the old one's place.
struct EngineState {
    std::mutex lock;
    std::optional<std::unique_ptr<ChildStdin>> handle;
    int pid = 0;  // the engine's process id once started; 0 before
    std::shared_ptr<EngineSupervision> supervision = std::make_shared<EngineSupervision>();
};

// Writes `message` as one compact JSON line. Errors: "engine lock", "엔진이 실행 중이 아닙니다.",
// the write's operating-system text, or kEngineStalled - then the engine's input is closed, so
// that the engine ends and is started again; one that has not ended `stall_end_grace` later is
// ended.
Status send_engine(EngineState& state, const Json& message);

// Starts the engine beside our executable with "--headless" and its supervising task, which
// routes its lines and, when it ends unexpectedly, starts it again (`limits`). Never fails the
// caller: a failure is an error-level diagnostic and the launcher runs on without engine.
void spawn_engine(EngineState& state, ShellPort& shell, RestartLimits limits = {});

// The same with the engine's command; the stall limit of its input is `stdin_timeout`.
void spawn_engine_with(EngineState& state, ShellPort& shell, SidecarCommand command, RestartLimits limits,
                       std::chrono::milliseconds stdin_timeout = kChildStdinTimeout);

// From now on the engine is not started again when it ends: it ends on purpose (quit from the
// tray, its own "kill", the launcher's exit, a stop of the engine). A restart that is waiting
// is called off.
void stop_restarting(EngineState& state);

// While one lives, an engine that ends is not started again (the launcher is replacing itself);
// when the last one goes and the engine ended meanwhile, it is started again as usual.
class EngineRestartHold {
public:
    explicit EngineRestartHold(EngineState& state);
    ~EngineRestartHold();
    EngineRestartHold(const EngineRestartHold&) = delete;
    EngineRestartHold& operator=(const EngineRestartHold&) = delete;

private:
    std::shared_ptr<EngineSupervision> supervision_;
};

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

// The reader task's body: drains the engine's events until the channel ends. The engine's
// standard error lines and its end go to the log.
void run_engine_reader(std::shared_ptr<ProcessEvents> events, ShellPort& shell);

// The page event name for an action that emits one.
std::string_view page_event_name(EngineAction action);

// Ends the engine before the launcher hands over to another instance: closes its input (the
// engine's signal to end, as at the launcher's own end) and waits up to `grace` for it to exit;
// one that is still there then is killed, so that two engines never run at once. True when no
// engine runs any more. Under an EngineRestartHold the engine that ended is started again only
// when the hold ends.
bool stop_engine(EngineState& state, std::chrono::milliseconds grace);
inline constexpr std::chrono::milliseconds kEngineStopGrace = std::chrono::seconds(10);

}  // namespace tarnik
