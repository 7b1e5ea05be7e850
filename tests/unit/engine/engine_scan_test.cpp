// The engine line router reads lines with simdjson, and with nlohmann's SAX parser where simdjson
// refuses a line for anything but its syntax. It must accept exactly the lines a strict JSON parser accepts: these
// tests hold it against nlohmann::json's full parse, line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "engine/engine.hpp"
#include "engine/line_parse.hpp"
#include "fakes.hpp"

namespace tarnik {
namespace {

// Unicode White_Space in UTF-8, as the router trims lines.
const std::vector<std::string>& white_space() {
    static const std::vector<std::string> ws = {" ",
                                                "\t",
                                                "\n",
                                                "\v",
                                                "\f",
                                                "\r",
                                                "\xC2\x85",
                                                "\xC2\xA0",
                                                "\xE1\x9A\x80",
                                                "\xE2\x80\x80",
                                                "\xE2\x80\x81",
                                                "\xE2\x80\x82",
                                                "\xE2\x80\x83",
                                                "\xE2\x80\x84",
                                                "\xE2\x80\x85",
                                                "\xE2\x80\x86",
                                                "\xE2\x80\x87",
                                                "\xE2\x80\x88",
                                                "\xE2\x80\x89",
                                                "\xE2\x80\x8A",
                                                "\xE2\x80\xA8",
                                                "\xE2\x80\xA9",
                                                "\xE2\x80\xAF",
                                                "\xE2\x81\x9F",
                                                "\xE3\x80\x80"};
    return ws;
}

std::string_view trim(std::string_view s) {
    for (bool again = true; again;) {
        again = false;
        for (const auto& w : white_space()) {
            if (s.starts_with(w)) s.remove_prefix(w.size()), again = true;
            if (s.ends_with(w)) s.remove_suffix(w.size()), again = true;
        }
    }
    return s;
}

std::size_t depth_of(const Json& v) {
    std::size_t d = 0;
    if (v.is_structured())
        for (const auto& child : v) d = std::max(d, depth_of(child));
    return v.is_structured() ? d + 1 : 0;
}

// The rule, spelt out with a full parser: trimmed, no NUL byte, one JSON value nested at most 127
// deep, an object whose "evt" (the last one, as the parser keeps it) is one of the four names.
RoutedLine oracle(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.find('\0') != std::string_view::npos) return {};
    Json v = Json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object() || depth_of(v) > 127) return {};
    auto evt = v.find("evt");
    if (evt == v.end() || !evt->is_string()) return {};
    const auto& name = evt->get_ref<const std::string&>();
    if (name == "status") return {EngineAction::emit_status, v};
    if (name == "orgSelect") return {EngineAction::emit_org_select, v};
    if (name == "selfUpdate") return {EngineAction::emit_self_update, v};
    if (name == "kill") return {EngineAction::exit, {}};
    return {};
}

EngineAction expect_same_as_parser(const std::string& line) {
    const RoutedLine want = oracle(line);
    const ScannedLine got = scan_engine_line(line);
    EXPECT_EQ(got.action, want.action) << "line: " << ::testing::PrintToString(line);
    if (got.action != want.action || want.action == EngineAction::none || want.action == EngineAction::exit)
        return want.action;
    // The payload handed on is the engine's own text of exactly that object.
    EXPECT_EQ(Json::parse(got.payload), want.payload) << ::testing::PrintToString(line);
    return want.action;
}

TEST(ScanEngineLine, AgreesWithAStrictParserOnTrickyLines) {
    const std::vector<std::string> lines = {
        R"({"evt":"status"})",
        R"( {"evt" : "status" , "a" : [ 1 , 2 ] } )",
        "{\"evt\":\"status\"}\r",
        "\xEF\xBB\xBF{\"evt\":\"status\"}",
        "\xEF\xBB\xBF \t{\"evt\":\"status\"}",
        "\xEF\xBB{\"evt\":\"status\"}",
        "\xEF\xBB\xBF\xC2\xA0{\"evt\":\"status\"}",
        R"({"ev\u0074":"st\u0061tus"})",
        R"({"evt":"stat\us"})",
        R"({"evt":"status\u0000"})",
        R"({"evt":"kill","evt":"status"})",
        R"({"evt":"status","evt":5})",
        R"({"evt":"status","evt":{"a":1}})",
        R"({"evt":{"evt":"status"}})",
        R"({"a":{"evt":"status"}})",
        R"({"evt":"status","a":{"evt":"kill"}})",
        R"({"evt":"status","n":1e400})",
        R"({"evt":"status","n":-1e400})",
        R"({"evt":"status","n":1e-400})",
        R"({"evt":"status","n":1.7976931348623157e308})",
        R"({"evt":"status","n":1.7976931348623159e308})",
        "{\"evt\":\"status\",\"n\":" + std::string(308, '9') + "}",
        "{\"evt\":\"status\",\"n\":" + std::string(309, '9') + "}",
        "{\"evt\":\"status\",\"n\":-" + std::string(400, '9') + ".5}",
        R"({"evt":"status","n":123456789012345678901234567890})",
        R"({"evt":"status","n":-0})",
        R"({"evt":"status","n":01})",
        R"({"evt":"status","n":1.})",
        R"({"evt":"status","n":.5})",
        R"({"evt":"status","n":-})",
        R"({"evt":"status","n":+1})",
        R"({"evt":"status","n":1E+2})",
        R"({"evt":"status","n":1e})",
        R"({"evt":"status","n":0x1})",
        R"({"evt":"status","s":"\ud83d\ude00"})",
        R"({"evt":"status","s":"\uD83D\uDE00"})",
        R"({"evt":"status","s":"\ud800"})",
        R"({"evt":"status","s":"\udc00"})",
        R"({"evt":"status","s":"\ud800\u0041"})",
        R"({"evt":"status","s":"\ud800\\"})",
        R"({"evt":"status","s":"\u12"})",
        R"({"evt":"status","s":"\x"})",
        R"({"evt":"status","s":"\/"})",
        "{\"evt\":\"status\",\"s\":\"\x7f\"}",
        "{\"evt\":\"status\",\"s\":\"\x1f\"}",
        "{\"evt\":\"status\",\"s\":\"\t\"}",
        "{\"evt\":\"status\",\"s\":\"\xC0\xAF\"}",
        "{\"evt\":\"status\",\"s\":\"\xED\xA0\x80\"}",
        "{\"evt\":\"status\",\"s\":\"\xF4\x90\x80\x80\"}",
        "{\"evt\":\"status\",\"s\":\"\xE2\x82\"}",
        "{\"evt\":\"status\",\"s\":\"\xF0\x9F\x98\x80 \xED\x95\x9C\"}",
        "{\"evt\":\"status\"}\xC2",
        R"({"evt":"status","a":[1,]})",
        R"({"evt":"status",})",
        R"({,"evt":"status"})",
        R"({"evt":"status" "a":1})",
        R"({"evt":"status","a":tru})",
        R"({"evt":"status","a":truex})",
        R"({"evt":"status","a":nul})",
        R"({"evt":"status"} {"evt":"status"})",
        R"({"evt":"status"}])",
        R"({"evt":"status"})"
        "\v",
        std::string("{\"evt\":\"status\"}\0garbage", 24),
        std::string("{\"evt\":\"kill\"}\0", 15),
        R"([{"evt":"status"}])",
        R"("status")",
        "",
        " ",
        "{",
        "}",
        R"({"evt":"status")",
        R"({"evt":)",
        R"({"evt")",
        "{\"evt\":\"status\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}",
        "{\"evt\":\"status\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
        "{\"evt\":\"status\",\"x\":" + std::string(126, '[') + std::string(125, ']') + "}",
        R"({"evt":"status","x":[{"y":[{"z":[]}]},{}]})",
        R"({"evt":"status","x":{"":{"":""}}})",
        "{\"evt\":\"status\",\"big\":\"" + std::string(100000, 'x') + "\"}"};
    for (const auto& line : lines) expect_same_as_parser(line);
}

TEST(ScanEngineLine, AgreesWithAStrictParserOnRandomMutations) {
    const std::vector<std::string> seeds = {
        R"({"email":"mina@example.com","evt":"status","loggedIn":true,"name":"민아","orgId":"ws-1","root":"/d"})",
        R"({"evt":"orgSelect","orgs":[{"id":"a","name":"A","locale":"ko"},{"id":"b","name":"B"}]})",
        R"({"evt":"selfUpdate","n":[1,-2.5e3,true,false,null,"\u00e9\n"]})", R"({"evt":"kill"})",
        R"({"ev\u0074":"status","x":{"evt":"kill"}})"};
    static const std::string alphabet = std::string("{}[]:,\"\\ \t\r0123456789.-+eEtrufalsn/u\x01\x7f") +
                                        std::string(1, '\0') + "\xC2\xA0\xED\x9A\xE3\x80\x80\xEF\xBB\xBF";
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, 1 << 20);
    int routed = 0, refused = 0;
    for (int round = 0; round < 60000; ++round) {
        std::string line = seeds[pick(rng) % seeds.size()];
        const int edits = 1 + static_cast<int>(pick(rng) % 4);
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = pick(rng) % (line.size() + 1);
            const char c = alphabet[pick(rng) % alphabet.size()];
            switch (pick(rng) % 3) {
                case 0:
                    line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 1:
                    if (at < line.size()) line.erase(at, 1);
                    break;
                default:
                    if (at < line.size()) line[at] = c;
                    break;
            }
        }
        (expect_same_as_parser(line) == EngineAction::none ? refused : routed)++;
        if (::testing::Test::HasFailure()) return;
    }
    // The mutations reach both sides of the rule.
    EXPECT_GT(routed, 2000);
    EXPECT_GT(refused, 5000);
}

// Which of simdjson's refusals end a line and which go to nlohmann. Releases differ in their codes
// (3.7 added BIGINT_ERROR for integers past 64 bits, which older ones report as NUMBER_ERROR), and
// a line refused for anything but its syntax must still get the strict parser's verdict.
TEST(ScanEngineLine, OnlySyntaxRefusalsOfSimdjsonDropALineAndEveryOtherGoesToTheStrictParser) {
    const std::vector<simdjson::error_code> syntax = {
        simdjson::TAPE_ERROR,      simdjson::STRING_ERROR,    simdjson::T_ATOM_ERROR,
        simdjson::F_ATOM_ERROR,    simdjson::N_ATOM_ERROR,    simdjson::EMPTY,
        simdjson::UNESCAPED_CHARS, simdjson::UNCLOSED_STRING, simdjson::INCOMPLETE_ARRAY_OR_OBJECT,
        simdjson::TRAILING_CONTENT};
    const std::vector<simdjson::error_code> handed_on = {
        simdjson::NUMBER_ERROR,
        simdjson::NUMBER_OUT_OF_RANGE,
        simdjson::DEPTH_ERROR,
        simdjson::CAPACITY,
        simdjson::MEMALLOC,
        simdjson::UTF8_ERROR,
        simdjson::UNINITIALIZED,
        simdjson::UNEXPECTED_ERROR,
        simdjson::INSUFFICIENT_PADDING,
#if defined(TARNIK_SIMDJSON_HAS_BIGINT_ERROR)
        simdjson::BIGINT_ERROR,
#endif
    };
    for (const auto code : syntax) EXPECT_TRUE(simdjson_refusal_is_syntax_error(code)) << simdjson::error_message(code);
    for (const auto code : handed_on)
        EXPECT_FALSE(simdjson_refusal_is_syntax_error(code)) << simdjson::error_message(code);
    // Every code of this release that is not a syntax error, and the codes of later releases.
    for (int code = 1; code < simdjson::NUM_ERROR_CODES + 4; ++code) {
        const bool is_syntax = std::find(syntax.begin(), syntax.end(), code) != syntax.end();
        EXPECT_EQ(simdjson_refusal_is_syntax_error(code), is_syntax) << "code " << code;
    }

    // The lines themselves: integers past 64 bits (a double to the strict parser), doubles out of
    // range and nesting past the kept parser's depth get the strict parser's verdict, whatever
    // simdjson calls them.
    const struct {
        std::string line;
        EngineAction want;
    } lines[] = {
        {R"({"evt":"status","n":18446744073709551616})", EngineAction::emit_status},
        {R"({"evt":"status","n":-9223372036854775809})", EngineAction::emit_status},
        {R"({"evt":"kill","n":[340282366920938463463374607431768211456]})", EngineAction::exit},
        {R"({"evt":"status","n":1e400})", EngineAction::none},  // past a double: both refuse it
        {"{\"evt\":\"status\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", EngineAction::none},
    };
    for (const auto& c : lines) {
        EXPECT_EQ(read_line_action(c.line), c.want) << c.line.substr(0, 60);
        EXPECT_EQ(read_line_action_nlohmann(c.line), c.want) << c.line.substr(0, 60);
    }
}

TEST(EngineChunk, HandsTheEnginesOwnTextToTheShell) {
    struct TextShell : testing::FakeShell {
        bool emit_json_text(std::string_view event, std::string_view payload) override {
            texts.emplace_back(event, payload);
            return true;
        }
        std::vector<std::pair<std::string, std::string>> texts;
    } shell;
    // Member order, spacing and number spelling stay as the engine wrote them.
    route_engine_chunk("\xEF\xBB\xBF  {\"root\" : \"/d\",\"evt\":\"status\",\"n\":1.50}  \r\n", shell);
    ASSERT_EQ(shell.texts.size(), 1u);
    EXPECT_EQ(shell.texts[0].first, "engine-status");
    EXPECT_EQ(shell.texts[0].second, "{\"root\" : \"/d\",\"evt\":\"status\",\"n\":1.50}");
}

}  // namespace
}  // namespace tarnik
