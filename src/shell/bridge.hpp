#pragma once
// The page's side door into the shell: messages the page posts, checked against the page's
// permissions, and what the shell sends back. Toolkit-free, so it is tested without a display.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

// The script injected into the page before its own scripts: defines window.__TARNIK__.
std::string_view bridge_script();

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "tarnik";

// The app's own origin; the bridge answers no other page, and navigation away from it is refused.
inline constexpr std::string_view kAppOrigin = "tarnik://app";
inline constexpr std::string_view kAppEntryUrl = "tarnik://app/index.html";
bool is_app_url(std::string_view url);

struct BridgeMessage {
    std::int64_t id = 0;
    std::string op;
    Json body;  // the whole message
};

// Parses what the page posted. The error is the text sent back when the message has an id.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Shell-level operations the page in window "main" may call. Commands ("invoke") are not subject
// to this list.
bool is_granted(std::string_view op);
std::string permission_error(std::string_view op);

// Script that delivers `message` to the page. The data travels as a JSON string literal that the
// page parses: nothing from outside is ever spliced into script source.
std::string deliver_script(const Json& message);
Json reply_message(std::int64_t id, const Result<Json>& result);
Json event_message(std::string_view event, const Json& payload);

// The same for messages already in JSON text: the event message around a payload that is one
// well-formed JSON value (the engine's object as it wrote it), and its delivery script.
std::string event_message_text(std::string_view event, std::string_view payload_json);
std::string deliver_script_text(std::string_view message_json);

// Appends `text` (UTF-8) as a JSON string literal made of ASCII characters only: every non-ASCII
// character as \u escapes, so U+2028 and U+2029 never reach script source; a malformed byte as
// U+FFFD.
void append_ascii_string_literal(std::string& out, std::string_view text);

// The page's event listeners.
class ListenerRegistry {
public:
    std::int64_t add(std::string event);
    void remove(std::int64_t id);
    bool has_listener(std::string_view event) const;

private:
    std::int64_t next_ = 1;
    std::map<std::int64_t, std::string> listeners_;
};

}  // namespace tarnik
