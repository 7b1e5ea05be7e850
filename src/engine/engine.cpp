#include "engine/engine.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/utf8.hpp"

namespace tarnik {

namespace {

// Unicode White_Space, encoded as UTF-8, for trimming engine lines.
bool white_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    if (c < 0x80) return false;
    // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
    // U+205F, U+3000.
    static constexpr std::string_view kWide[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.substr(i, w.size()) == w) {
            len = w.size();
            return true;
        }
    return false;
}

bool ends_with_white_space(std::string_view s, std::size_t& len) {
    // Try each possible start of the last character (1 to 3 bytes back).
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        std::size_t l;
        if (white_space_at(s, s.size() - back, l) && l == back) {
            len = l;
            return true;
        }
    }
    return false;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t len;
    while (!s.empty() && white_space_at(s, 0, len)) s.remove_prefix(len);
    while (!s.empty() && ends_with_white_space(s, len)) s.remove_suffix(len);
    return s;
}

// The engine's own JSON library refuses values nested 128 levels deep, so no line of ours comes
// that deep. A deeper line is skipped before it is parsed: serialising or copying a value for the
// page walks it recursively, and an arbitrarily deep one would exhaust the stack.
constexpr std::size_t kMaxLineDepth = 127;

bool nested_too_deep(std::string_view s) {
    // Almost every line has fewer brackets than the limit; only those need the full scan.
    if (static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c == '[' || c == '{'; })) <=
        kMaxLineDepth)
        return false;
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : s) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxLineDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string_view page_event_name(EngineAction action) {
    switch (action) {
        case EngineAction::emit_status: return "engine-status";
        case EngineAction::emit_org_select: return "engine-org-select";
        case EngineAction::emit_self_update: return "engine-self-update";
        default: return {};
    }
}

RoutedLine route_engine_line(std::string_view line) {
    line = trim_unicode(line);
    if (line.empty() || nested_too_deep(line)) return {};
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return {};
    const auto evt = value.find("evt");
    if (evt == value.end() || !evt->is_string()) return {};
    const auto& name = evt->get_ref<const std::string&>();
    EngineAction action = EngineAction::none;
    if (name == "status") action = EngineAction::emit_status;
    else if (name == "orgSelect") action = EngineAction::emit_org_select;
    else if (name == "selfUpdate") action = EngineAction::emit_self_update;
    else if (name == "kill") return {EngineAction::exit, {}};
    else return {};
    return {action, std::move(value)};
}

void route_engine_chunk(std::string_view chunk, ShellPort& shell) {
    if (!is_valid_utf8(chunk)) return;
    while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        std::string_view line = chunk.substr(0, nl);
        chunk = nl == std::string_view::npos ? std::string_view{} : chunk.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        RoutedLine routed = route_engine_line(line);
        if (routed.action == EngineAction::exit) shell.request_exit(0);
        else if (routed.action != EngineAction::none) shell.emit(page_event_name(routed.action), routed.payload);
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
    }
    std::string err = spawn_task([events = child->events, &shell] { run_engine_reader(events, shell); });
    if (!err.empty()) log_error("엔진 리더 시작 실패: " + err);
}

}  // namespace tarnik
