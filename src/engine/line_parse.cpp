#include "engine/line_parse.hpp"

#include <simdjson.h>

#include <optional>
#include <string>

#include "support/json.hpp"

namespace tarnik {

namespace {

// The engine's own JSON library refuses values nested 128 levels deep, so no line of ours comes
// that deep. A deeper line is refused: copying or serialising a value for the page walks it
// recursively, and an arbitrarily deep one would exhaust the stack.
constexpr std::size_t kMaxLineDepth = 127;

// The reader keeps one simdjson parser, with buffers for lines up to this size; a longer line
// gets a parser of its own, freed after it, so one huge line does not pin its memory.
constexpr std::size_t kKeptCapacity = 64 * 1024;

EngineAction action_for_evt(std::string_view evt) {
    if (evt == "status") return EngineAction::emit_status;
    if (evt == "orgSelect") return EngineAction::emit_org_select;
    if (evt == "selfUpdate") return EngineAction::emit_self_update;
    if (evt == "kill") return EngineAction::exit;
    return EngineAction::none;
}

// Follows the top-level "evt" through nlohmann's SAX events; refuses deeper nesting.
class EvtHandler final : public Json::json_sax_t {
public:
    std::optional<std::string> evt;  // the last top-level "evt", when it is a string

    bool null() override { return other_value(); }
    bool boolean(bool) override { return other_value(); }
    bool number_integer(number_integer_t) override { return other_value(); }
    bool number_unsigned(number_unsigned_t) override { return other_value(); }
    bool number_float(number_float_t, const string_t&) override { return other_value(); }
    bool binary(binary_t&) override { return other_value(); }
    bool string(string_t& value) override {
        if (evt_next_) evt = std::move(value);
        evt_next_ = false;
        return true;
    }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        evt_next_ = depth_ == 1 && name == "evt";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool other_value() {
        if (evt_next_) evt.reset();
        evt_next_ = false;
        return true;
    }
    bool open() {
        other_value();
        return ++depth_ <= kMaxLineDepth;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool evt_next_ = false;
};

simdjson::dom::parser make_parser(std::size_t capacity, bool& ok) {
    simdjson::dom::parser parser;
    ok = parser.allocate(capacity, kMaxLineDepth) == simdjson::SUCCESS;
    return parser;
}

}  // namespace

bool simdjson_refusal_is_syntax_error(int code) {
    // Only these say the text itself breaks JSON's grammar, which nlohmann refuses as well.
    // Every other refusal (a number simdjson does not keep: beyond 64 bits, which newer releases
    // report as BIGINT_ERROR and older ones as NUMBER_ERROR, or out of a double's range; nesting
    // past the parser's depth; memory; codes of later releases) is left to nlohmann, whose verdict
    // is the rule.
    switch (static_cast<simdjson::error_code>(code)) {
        case simdjson::TAPE_ERROR:
        case simdjson::STRING_ERROR:
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR:
        case simdjson::EMPTY:
        case simdjson::UNESCAPED_CHARS:
        case simdjson::UNCLOSED_STRING:
        case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
        case simdjson::TRAILING_CONTENT:
            return true;
        default:
            return false;
    }
}

EngineAction read_line_action_nlohmann(std::string_view text) {
    EvtHandler handler;
    if (!Json::sax_parse(text, &handler)) return EngineAction::none;
    return handler.evt ? action_for_evt(*handler.evt) : EngineAction::none;
}

EngineAction read_line_action(std::string_view text) {
    thread_local bool kept_ok = false;
    thread_local simdjson::dom::parser kept = make_parser(kKeptCapacity, kept_ok);
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser* parser = &kept;
    if (text.size() > kKeptCapacity || !kept_ok) {
        bool ok = false;
        own.emplace(make_parser(text.size(), ok));
        if (!ok) return read_line_action_nlohmann(text);
        parser = &*own;
    }
    simdjson::dom::element doc;
    const simdjson::error_code error = parser->parse(text.data(), text.size()).get(doc);
    if (error != simdjson::SUCCESS) {
        return simdjson_refusal_is_syntax_error(error) ? EngineAction::none : read_line_action_nlohmann(text);
    }
    simdjson::dom::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return EngineAction::none;
    std::optional<std::string_view> evt;
    for (const auto member : object) {
        if (member.key != "evt") continue;
        std::string_view name;
        evt = member.value.get_string().get(name) == simdjson::SUCCESS ? std::optional(name) : std::nullopt;
    }
    return evt ? action_for_evt(*evt) : EngineAction::none;
}

}  // namespace tarnik
