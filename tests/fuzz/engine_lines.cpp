// The engine's standard output: any bytes the engine writes reach route_engine_chunk, which reads
// each line with simdjson (nlohmann's SAX parser where simdjson refuses a number). The routing is
// held against a full JSON parser.
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/line_parse.hpp"
#include "fuzz_check.hpp"
#include "shell/bridge.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "update/manifest.hpp"

namespace {

using namespace tarnik;

constexpr std::string_view kDeliverPrefix = "window.__TARNIK__&&window.__TARNIK__.__deliver(";

class RecordingShell : public ShellPort {
public:
    bool emit(std::string_view event, const Json& payload) override {
        events.emplace_back(std::string(event), to_compact(payload));
        return true;
    }
    // The real shell hands this text to the page as it stands, so it must be one JSON object.
    bool emit_json_text(std::string_view event, std::string_view payload_json) override {
        events.emplace_back(std::string(event), std::string(payload_json));
        return true;
    }
    void request_exit(int status) override { exits.push_back(status); }
    std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
    void release_instance_guard() override {}

    std::vector<std::pair<std::string, std::string>> events;
    std::vector<int> exits;
};

EngineAction action_for_event(std::string_view event) {
    if (event == "engine-status") return EngineAction::emit_status;
    if (event == "engine-org-select") return EngineAction::emit_org_select;
    if (event == "engine-self-update") return EngineAction::emit_self_update;
    return EngineAction::none;
}

EngineAction action_for_evt(const std::string& evt) {
    if (evt == "status") return EngineAction::emit_status;
    if (evt == "orgSelect") return EngineAction::emit_org_select;
    if (evt == "selfUpdate") return EngineAction::emit_self_update;
    if (evt == "kill") return EngineAction::exit;
    return EngineAction::none;
}

// Nesting depth of JSON text the parser accepted: brackets outside strings.
std::size_t depth_of(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// What a full parser makes of the line: trimmed, one JSON object at most 127 deep, dispatched on
// its string "evt" (the last, as the parser keeps it). A NUL byte ends the parser's input early,
// so lines holding one are left to the scan alone.
std::optional<EngineAction> oracle(std::string_view line) {
    if (line.find('\0') != std::string_view::npos || !is_valid_utf8(line)) return std::nullopt;
    line = trim_unicode_space(line);
    const Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded() || !v.is_object() || depth_of(line) > 127) return EngineAction::none;
    const auto evt = v.find("evt");
    if (evt == v.end() || !evt->is_string()) return EngineAction::none;
    return action_for_evt(evt->get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view chunk = fuzz::as_text(data, size);

    RecordingShell shell;
    route_engine_chunk(chunk, shell);
    for (int status : shell.exits) FUZZ_CHECK(status == 0);
    for (const auto& [event, text] : shell.events) {
        // What reaches the page is the engine's object itself, taken from the chunk.
        const EngineAction action = action_for_event(event);
        FUZZ_CHECK(action != EngineAction::none);
        FUZZ_CHECK(chunk.find(text) != std::string_view::npos);
        const Json payload = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        FUZZ_CHECK(payload.is_object() && payload.contains("evt") && payload["evt"].is_string());
        FUZZ_CHECK(action_for_evt(payload["evt"].get<std::string>()) == action);

        // The shell wraps the text into the page's event message and delivers it as one ASCII
        // string literal, which the page reads back as exactly that message.
        const std::string script = deliver_script_text(event_message_text(event, text));
        FUZZ_CHECK(script.starts_with(kDeliverPrefix) && script.ends_with(");"));
        for (const unsigned char c : script) FUZZ_CHECK(c >= 0x20 && c < 0x80);
        const Json literal =
            Json::parse(script.substr(kDeliverPrefix.size(), script.size() - kDeliverPrefix.size() - 2), nullptr,
                        /*allow_exceptions=*/false);
        FUZZ_CHECK(literal.is_string());
        const Json message = Json::parse(literal.get<std::string>(), nullptr, /*allow_exceptions=*/false);
        FUZZ_CHECK(message == Json({{"event", event}, {"kind", "event"}, {"payload", payload}}));
    }

    // One line, also one that is not UTF-8 (the chunk check is the only guard before it): the scan
    // agrees with the full parser, and reading the payload gives the same answer.
    const ScannedLine scanned = scan_engine_line(chunk);
    if (const auto expected = oracle(chunk))
        FUZZ_CHECK(scanned.action == *expected);
    else
        FUZZ_CHECK(scanned.action == EngineAction::none);  // a NUL byte or invalid UTF-8
    // Both kept parsers give the same verdict.
    FUZZ_CHECK(scan_engine_line_with(chunk, read_line_action_nlohmann).action == scanned.action);
    const RoutedLine routed = route_engine_line(chunk);
    FUZZ_CHECK(routed.action == scanned.action);
    if (routed.action != EngineAction::none && routed.action != EngineAction::exit)
        FUZZ_CHECK(routed.payload.is_object() && routed.payload.at("evt").is_string());
    return 0;
}
