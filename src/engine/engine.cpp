#include "engine/engine.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/line_parse.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/utf8.hpp"

namespace tarnik {

std::string_view page_event_name(EngineAction action) {
    switch (action) {
        case EngineAction::emit_status: return "engine-status";
        case EngineAction::emit_org_select: return "engine-org-select";
        case EngineAction::emit_self_update: return "engine-self-update";
        default: return {};
    }
}

ScannedLine scan_engine_line_with(std::string_view line, EngineAction (*read)(std::string_view object_text)) {
    line = trim_unicode_space(line);
    // A NUL byte is never part of a JSON text; nlohmann takes it for the end of the input and
    // would accept what follows it.
    if (line.empty() || std::memchr(line.data(), '\0', line.size()) != nullptr) return {};
    // As a strict parser reads it: one byte order mark at the start is skipped, then white space.
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' || line.front() == '\r'))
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
        if (scanned.action == EngineAction::exit) shell.request_exit(0);
        else if (scanned.action != EngineAction::none)
            shell.emit_json_text(page_event_name(scanned.action), scanned.payload);
    }
}

void run_engine_reader(std::shared_ptr<ProcessEvents> events, ShellPort& shell) {
    while (auto event = events->receive()) {
        if (auto* out = std::get_if<StdoutLine>(&*event)) route_engine_chunk(out->bytes, shell);
        // Standard error, facility errors and the engine's end are not the page's business.
    }
}

Status send_engine(EngineState& state, const Json& message) {
    const std::string line = to_compact(message) + "\n";
    std::unique_lock<std::mutex> guard(state.lock, std::defer_lock);
    try {
        guard.lock();
    } catch (const std::system_error&) {
        return fail(std::string(kEngineLockError));
    }
    if (!state.handle || !*state.handle) return fail(std::string(kEngineNotRunning));
    return (*state.handle)->write_all(line);
}

void spawn_engine(EngineState& state, ShellPort& shell) {
    auto command = sidecar_command(kEngineName);
    if (!command) {
        log_error("sidecar 정의 없음: " + command.error());
        return;
    }
    command->args = {"--headless"};
    auto child = spawn_piped(*command);
    if (!child) {
        log_error("엔진 기동 실패: " + child.error());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.handle = std::move(child->stdin_writer);
        state.pid = child->pid;
    }
    std::string err = spawn_task([events = child->events, &shell] { run_engine_reader(events, shell); });
    if (!err.empty()) log_error("엔진 리더 시작 실패: " + err);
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
