#include "engine/engine.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/line_parse.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/utf8.hpp"

namespace tarnik {

std::string_view page_event_name(EngineAction action) {
    switch (action) {
        case EngineAction::emit_status:
            return "engine-status";
        case EngineAction::emit_org_select:
            return "engine-org-select";
        case EngineAction::emit_self_update:
            return "engine-self-update";
        default:
            return {};
    }
}

ScannedLine scan_engine_line_with(std::string_view line, EngineAction (*read)(std::string_view object_text)) {
    line = trim_unicode_space(line);
    // A NUL byte is never part of a JSON text; nlohmann takes it for the end of the input and
    // would accept what follows it.
    if (line.empty() || std::memchr(line.data(), '\0', line.size()) != nullptr) return {};
    // As a strict parser reads it: one byte order mark at the start is skipped, then white space.
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    while (!line.empty() &&
           (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' || line.front() == '\r'))
        line.remove_prefix(1);
    if (!line.starts_with('{')) return {};  // only objects are routed
    const EngineAction action = read(line);
    if (action == EngineAction::none || action == EngineAction::exit) return {action, {}};
    return {action, line};  // the engine's object as it wrote it
}

ScannedLine scan_engine_line(std::string_view line) { return scan_engine_line_with(line, read_line_action); }

RoutedLine route_engine_line(std::string_view line) {
    const ScannedLine scanned = scan_engine_line(line);
    if (scanned.action == EngineAction::none || scanned.action == EngineAction::exit) return {scanned.action, {}};
    Json payload = Json::parse(scanned.payload, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) return {};
    return {scanned.action, std::move(payload)};
}

void route_engine_chunk(std::string_view chunk, ShellPort& shell) {
    // A chunk of one line (as the pump hands them over) is checked for UTF-8 by the parser as it
    // reads it: a non-ASCII byte outside a string fails the line anyway, one inside is checked.
    // A chunk of several lines is checked whole first, so that no line of a bad chunk counts.
    const auto first_nl = chunk.find('\n');
    const bool one_line = first_nl == std::string_view::npos || first_nl + 1 == chunk.size();
    if (!one_line && !is_valid_utf8(chunk)) return;
    while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        std::string_view line = chunk.substr(0, nl);
        chunk = nl == std::string_view::npos ? std::string_view{} : chunk.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const ScannedLine scanned = scan_engine_line(line);
        if (scanned.action == EngineAction::exit)
            shell.request_exit(0);
        else if (scanned.action != EngineAction::none)
            shell.emit_json_text(page_event_name(scanned.action), scanned.payload);
    }
}

namespace {

// The engine's standard error comes in pieces of any size; the log takes whole lines, each cut
// at a length a reader can still take in.
class StderrLines {
public:
    void add(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == '\n') {
                flush();
            } else if (pending_.size() < kMost) {
                pending_ += c;
            }
        }
    }
    void flush() {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (!pending_.empty()) log_info("engine stderr: " + utf8_lossy(pending_));
        pending_.clear();
    }

private:
    static constexpr std::size_t kMost = 4096;
    std::string pending_;
};

}  // namespace

void run_engine_reader(std::shared_ptr<ProcessEvents> events, ShellPort& shell) {
    StderrLines stderr_lines;
    while (auto event = events->receive()) {
        // Standard error, facility errors and the engine's end are not the page's business, but
        // the log's.
        if (auto* out = std::get_if<StdoutLine>(&*event)) {
            route_engine_chunk(out->bytes, shell);
        } else if (auto* err = std::get_if<StderrChunk>(&*event)) {
            stderr_lines.add(err->bytes);
        } else if (auto* problem = std::get_if<ProcessError>(&*event)) {
            log_error("engine: " + problem->text);
        } else if (auto* end = std::get_if<Terminated>(&*event)) {
            stderr_lines.flush();
            log_info(end->signal != 0 ? "engine ended (signal " + std::to_string(end->signal) + ")"
                                      : "engine ended (exit code " + std::to_string(end->code) + ")");
        }
    }
    stderr_lines.flush();
}

namespace {

// An engine whose input was closed after a stall ends on its own, as at the launcher's exit; one
// that ignores the end of its input is ended, so that the supervisor starts a fresh one.
void end_if_still_running(const std::shared_ptr<EngineSupervision>& supervision, int pid) {
    int ends_before = 0;
    std::chrono::milliseconds grace{};
    {
        std::lock_guard<std::mutex> g(supervision->lock);
        ends_before = supervision->ends;
        grace = supervision->stall_end_grace;
    }
    const auto watch = [supervision, pid, ends_before, grace] {
        std::unique_lock<std::mutex> g(supervision->lock);
        // The supervisor counts an end only after the engine was reaped: while the count stands,
        // `pid` is still the engine.
        if (supervision->changed.wait_for(g, grace, [&] { return supervision->ends != ends_before; })) return;
        log_error("engine did not end after its input was closed; ending it (pid " + std::to_string(pid) + ")");
        ::kill(pid, SIGKILL);
    };
    if (const std::string err = spawn_task(watch); !err.empty()) log_error("engine watch cannot start: " + err);
}

}  // namespace

Status send_engine(EngineState& state, const Json& message) {
    const std::string line = to_compact(message) + "\n";
    std::unique_lock<std::mutex> guard(state.lock, std::defer_lock);
    try {
        guard.lock();
    } catch (const std::system_error&) {
        return fail(std::string(kEngineLockError));
    }
    if (!state.handle || !*state.handle) return fail(Reason::engine_not_running, std::string(kEngineNotRunning));
    auto written = (*state.handle)->write_all(line);
    if (!written && written.error().reason == Reason::child_input_stalled) {
        // The engine takes no commands, or holds a cut one that anything written later would be
        // glued to: the link cannot be used again. Closing its input lets it end; its supervisor
        // then starts a fresh one with a fresh link. Until then commands find no engine.
        state.handle->reset();
        if (state.pid > 0) end_if_still_running(state.supervision, state.pid);
        return fail(Reason::engine_stalled, std::string(kEngineStalled));
    }
    return written;
}

void stop_restarting(EngineState& state) {
    auto& s = *state.supervision;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.deliberate_stop = true;
    }
    s.changed.notify_all();
}

EngineRestartHold::EngineRestartHold(EngineState& state) : supervision_(state.supervision) {
    std::lock_guard<std::mutex> g(supervision_->lock);
    ++supervision_->holds;
}

EngineRestartHold::~EngineRestartHold() {
    std::function<void()> resume;
    {
        std::lock_guard<std::mutex> g(supervision_->lock);
        if (--supervision_->holds > 0 || !supervision_->ended_during_hold || supervision_->deliberate_stop) return;
        supervision_->ended_during_hold = false;
        resume = supervision_->resume;
    }
    if (resume) resume();
}

namespace {

// The shell as the engine's reader sees it: the engine's own "kill" is a deliberate end, so it is
// marked as one before the exit is asked for.
class ReaderShell final : public ShellPort {
public:
    ReaderShell(EngineState& state, ShellPort& shell) : state_(state), shell_(shell) {}
    bool emit(std::string_view event, const Json& payload) override { return shell_.emit(event, payload); }
    bool emit_json_text(std::string_view event, std::string_view payload_json) override {
        return shell_.emit_json_text(event, payload_json);
    }
    void request_exit(int status) override {
        stop_restarting(state_);
        shell_.request_exit(status);
    }
    std::optional<std::string> pick_folder(const std::string& title) override { return shell_.pick_folder(title); }
    void release_instance_guard() override { shell_.release_instance_guard(); }

private:
    EngineState& state_;
    ShellPort& shell_;
};

struct EngineLaunch {
    SidecarCommand command;
    std::chrono::milliseconds stdin_timeout;
};

// One start of the engine: its input stored for send_engine, its events for the supervisor; none
// when it could not be started.
std::shared_ptr<ProcessEvents> start_engine_process(EngineState& state, const EngineLaunch& launch) {
    {
        std::lock_guard<std::mutex> g(state.supervision->lock);
        state.supervision->rule.started(std::chrono::steady_clock::now());
        ++state.supervision->starts;
    }
    state.supervision->changed.notify_all();
    auto child = spawn_piped(launch.command, launch.stdin_timeout);
    if (!child) {
        log_error("엔진 기동 실패: " + child.error());
        std::error_code error;
        if (!std::filesystem::exists(launch.command.program, error) && !error) {
            std::lock_guard<std::mutex> g(state.supervision->lock);
            state.supervision->missing = true;
        }
        return nullptr;
    }
    log_info("engine started (pid " + std::to_string(child->pid) + ")");
    // Stored before the reader runs, so a command that arrives at once already finds it.
    std::lock_guard<std::mutex> guard(state.lock);
    state.handle = std::move(child->stdin_writer);
    state.pid = child->pid;
    return child->events;
}

// The engine's supervising task: routes the running engine's lines until it ends, then starts it
// again as the restart rule says - unless it ended on purpose, or an update holds restarts.
void supervise_engine(EngineState& state, ShellPort& shell, EngineLaunch launch,
                      std::shared_ptr<ProcessEvents> events) {
    const auto supervision = state.supervision;  // kept alive for this task
    ReaderShell reader_shell(state, shell);
    for (;;) {
        if (events) run_engine_reader(std::move(events), reader_shell);
        std::unique_lock<std::mutex> g(supervision->lock);
        ++supervision->ends;
        // Each way out of this step tells the waiters what was decided.
        struct Notify {
            EngineSupervision& s;
            ~Notify() { s.changed.notify_all(); }
        } notify{*supervision};
        if (supervision->deliberate_stop) return;
        if (supervision->missing) {
            g.unlock();
            log_error("the engine's program is missing from the bundle; it is not started again");
            shell.emit(kEngineStoppedEvent, Json{{"reason", reason_name(Reason::engine_missing)}});
            return;
        }
        if (supervision->holds > 0) {
            supervision->ended_during_hold = true;
            return;
        }
        const auto delay = supervision->rule.after_end(std::chrono::steady_clock::now());
        if (!delay) {
            g.unlock();
            log_error("엔진이 반복해서 종료되어 더 이상 다시 시작하지 않습니다.");
            shell.emit(kEngineStoppedEvent, Json::object());
            return;
        }
        supervision->restart_pending = true;
        supervision->changed.notify_all();
        log_info("engine will be started again in " + std::to_string(delay->count()) + " ms");
        const bool called_off = supervision->changed.wait_for(g, *delay, [&] { return supervision->deliberate_stop; });
        supervision->restart_pending = false;
        if (called_off) return;
        if (supervision->holds > 0) {
            supervision->ended_during_hold = true;
            return;
        }
        g.unlock();
        events = start_engine_process(state, launch);
    }
}

void start_supervision(EngineState& state, ShellPort& shell, const EngineLaunch& launch,
                       std::shared_ptr<ProcessEvents> events) {
    std::string err = spawn_task([&state, &shell, launch, events = std::move(events)]() mutable {
        supervise_engine(state, shell, launch, std::move(events));
    });
    if (!err.empty()) log_error("엔진 리더 시작 실패: " + err);
}

}  // namespace

void spawn_engine_with(EngineState& state, ShellPort& shell, SidecarCommand command, RestartLimits limits,
                       std::chrono::milliseconds stdin_timeout) {
    const EngineLaunch launch{std::move(command), stdin_timeout};
    {
        std::lock_guard<std::mutex> g(state.supervision->lock);
        state.supervision->rule = RestartRule(limits);
        // After a hold, the engine that ended meanwhile is started again through the same rule.
        state.supervision->resume = [&state, &shell, launch] { start_supervision(state, shell, launch, nullptr); };
    }
    auto events = start_engine_process(state, launch);
    // An engine that could not be started is not fatal; it is tried again like one that ended.
    start_supervision(state, shell, launch, std::move(events));
}

void spawn_engine(EngineState& state, ShellPort& shell, RestartLimits limits) {
    auto command = sidecar_command(kEngineName);
    if (!command) {
        log_error("sidecar 정의 없음: " + command.error());
        return;
    }
    command->args = {"--headless"};
    spawn_engine_with(state, shell, std::move(*command), limits);
}

bool stop_engine(EngineState& state, std::chrono::milliseconds grace) {
    int pid = 0;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // The writer closes the engine's input as it goes; later writes find no engine.
        if (state.handle) state.handle->reset();
        pid = std::exchange(state.pid, 0);
    }
    if (pid <= 0) return true;
    // The engine is our child and is reaped by its output pump the moment it ends, so its
    // process id stops naming a process then.
    const auto gone = [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; };
    const auto wait_until = [&](std::chrono::steady_clock::time_point until) {
        while (!gone()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    if (wait_until(std::chrono::steady_clock::now() + grace)) return true;
    log_error("엔진이 입력 종료 후 끝나지 않아 강제 종료합니다");
    ::kill(pid, SIGKILL);
    return wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace tarnik
