// The engine's standard output: any bytes the engine writes reach route_engine_chunk.
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

namespace {

using namespace tarnik;

class CountingShell : public ShellPort {
public:
    bool emit(std::string_view event, const Json& payload) override {
        // The shell sends each payload to the page as JSON text.
        events.emplace_back(std::string(event), to_compact(payload));
        FUZZ_CHECK(payload.is_object());
        return true;
    }
    void request_exit(int status) override { exits.push_back(status); }
    std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
    void release_instance_guard() override {}

    std::vector<std::pair<std::string, std::string>> events;
    std::vector<int> exits;
};

EngineAction action_for(std::string_view event) {
    if (event == "engine-status") return EngineAction::emit_status;
    if (event == "engine-org-select") return EngineAction::emit_org_select;
    if (event == "engine-self-update") return EngineAction::emit_self_update;
    return EngineAction::none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view chunk = tarnik::fuzz::as_text(data, size);

    CountingShell shell;
    route_engine_chunk(chunk, shell);
    for (int status : shell.exits) FUZZ_CHECK(status == 0);
    for (const auto& [event, text] : shell.events) {
        // What reaches the page is the engine's object itself: read back, it routes the same way.
        const EngineAction action = action_for(event);
        FUZZ_CHECK(action != EngineAction::none);
        const RoutedLine again = route_engine_line(text);
        FUZZ_CHECK(again.action == action);
        FUZZ_CHECK(to_compact(again.payload) == text);
    }

    // A single line, also one that is not UTF-8 (the chunk check is the only guard before it).
    const RoutedLine routed = route_engine_line(chunk);
    if (routed.action == EngineAction::exit) FUZZ_CHECK(routed.payload.is_null());
    else if (routed.action != EngineAction::none) FUZZ_CHECK(routed.payload.at("evt").is_string());
    return 0;
}
