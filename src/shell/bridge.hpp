#pragma once
// The page's side door into the shell: messages the page posts, checked against the page's
// permissions, and what the shell sends back. Toolkit-free, so it is tested without a display.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    std::string page;  // the name the sending document's bridge gave itself
    Json body;         // the whole message
};

// Parses what the page posted. The error is the text sent back when the message has an id.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Script that delivers `message` to the page. The data travels as a JSON string literal that the
// page parses: nothing from outside is ever spliced into script source.
std::string deliver_script(const Json& message);
struct PageCall;
// The answer to a call; it names the document that made the call, and no other takes it.
Json reply_message(const PageCall& call, const Result<Json>& result);
Json event_message(std::string_view event, const Json& payload);

// The same for messages already in JSON text: the event message around a payload that is one
// well-formed JSON value (the engine's object as it wrote it), and its delivery script.
std::string event_message_text(std::string_view event, std::string_view payload_json);
std::string deliver_script_text(std::string_view message_json);

// Appends `text` (UTF-8) as a JSON string literal made of ASCII characters only: every non-ASCII
// character as \u escapes, so U+2028 and U+2029 never reach script source; a malformed byte as
// U+FFFD.
void append_ascii_string_literal(std::string& out, std::string_view text);

// The page's event listeners. Ids are never reused, not even after `clear`.
class ListenerRegistry {
public:
    std::int64_t add(std::string event);
    void remove(std::int64_t id);
    bool has_listener(std::string_view event) const;
    void clear();

private:
    std::int64_t next_ = 1;
    std::map<std::int64_t, std::string> listeners_;
};

// A call of the page, as the shell remembers it until the answer is ready: which document made
// it (`page`, and `generation`, the shell's count of documents that came before it) and its id.
struct PageCall {
    std::uint64_t generation = 0;
    std::string page;
    std::int64_t id = 0;
};

// The document the window shows, as the bridge knows it. Each document's bridge names itself
// when it starts; the first message of another name means the page was reloaded (or replaced):
// the listeners of the document that is gone are dropped, so that events wait for the new
// document to listen instead of being sent to nobody, and answers to its calls are not
// delivered, so that none can resolve an unrelated call of the new document. A message from a
// document that is gone gets no answer. UI thread only.
class PageSession {
public:
    // False when `page` names a document that is gone.
    bool accept(std::string_view page);
    PageCall call(std::int64_t id) const;
    // Whether the document that made `call` is still the one shown.
    bool is_current(const PageCall& call) const;
    ListenerRegistry& listeners() { return listeners_; }
    const ListenerRegistry& listeners() const { return listeners_; }

private:
    // Documents that are gone and may still have a message on its way; a few suffice.
    static constexpr std::size_t kRememberedPages = 16;
    std::string current_;
    std::vector<std::string> gone_;
    std::uint64_t generation_ = 0;
    ListenerRegistry listeners_;
};

}  // namespace tarnik
