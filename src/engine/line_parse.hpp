#pragma once
// The JSON of one engine line, read by kept parsers: simdjson, fast enough for an engine that
// writes millions of lines, and nlohmann's SAX parser, whose verdict is the rule.
#include <string_view>

#include "engine/engine.hpp"

namespace tarnik {

// What the text of one JSON object asks of the launcher, dispatched on its top-level string
// member "evt" (the last one, where a name repeats, as a parser that keeps the last value).
// `none` unless the text is exactly one JSON value, nested at most 127 levels deep.
EngineAction read_line_action(std::string_view object_text);

// The same with nlohmann's SAX parser alone. read_line_action hands it every line simdjson refuses
// for anything but a syntax error (integers beyond 64 bits, which a strict parser reads as a
// double, among them); the benchmark measures it against simdjson.
EngineAction read_line_action_nlohmann(std::string_view object_text);

// Whether a simdjson error code (as an int, so that this header needs no simdjson) says only
// that the text breaks JSON's grammar. read_line_action drops such lines; every other refusal,
// including codes of simdjson releases newer than the one it was written against, goes to
// nlohmann.
bool simdjson_refusal_is_syntax_error(int simdjson_error_code);

// scan_engine_line with another reader for the object's JSON (for the benchmark).
ScannedLine scan_engine_line_with(std::string_view line, EngineAction (*read)(std::string_view object_text));

}  // namespace tarnik
