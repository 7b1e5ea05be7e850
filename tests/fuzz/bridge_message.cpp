// What the page posts to the shell's script message handler: parse_bridge_message, and the
// reply that goes back to the page.
#include <string>

#include "fuzz_check.hpp"
#include "shell/bridge.hpp"
#include "shell/router.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {
constexpr std::string_view kDeliverPrefix = "window.__TARNIK__&&window.__TARNIK__.__deliver(";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const std::string_view text = fuzz::as_text(data, size);

    // Any text becomes a string literal of plain ASCII that reads back as the text (malformed
    // bytes as U+FFFD).
    std::string literal;
    append_ascii_string_literal(literal, text);
    for (const unsigned char c : literal) FUZZ_CHECK(c >= 0x20 && c < 0x80);
    const Json read_back = Json::parse(literal, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(read_back.is_string());
    if (is_valid_utf8(text)) FUZZ_CHECK(read_back.get<std::string>() == text);

    const auto message = parse_bridge_message(text);
    if (!message) {
        FUZZ_CHECK(message.error() == "malformed bridge message");
        return 0;
    }
    FUZZ_CHECK(message->body.is_object());
    FUZZ_CHECK(message->body.at("op").get<std::string>() == message->op);
    (void)is_granted(message->op);
    (void)permission_error(message->op);

    // Every answer travels back as one ASCII string literal of JSON text, whatever the page sent.
    const PageCall call{0, message->page, message->id};
    for (const Json& answer : {reply_message(call, Result<Json>(message->body)),
                               reply_message(call, Result<Json>(fail(permission_error(message->op)))),
                               event_message(message->op, message->body)}) {
        const std::string script = deliver_script(answer);
        FUZZ_CHECK(script.starts_with(kDeliverPrefix) && script.ends_with(");"));
        const std::string literal = script.substr(kDeliverPrefix.size(), script.size() - kDeliverPrefix.size() - 2);
        for (const unsigned char c : literal) FUZZ_CHECK(c < 0x80);
        const Json text = Json::parse(literal, nullptr, /*allow_exceptions=*/false);
        FUZZ_CHECK(text.is_string() && text.get<std::string>() == to_compact(answer));
    }
    return 0;
}
