#include "shell/bridge.hpp"

#include <algorithm>
#include <array>

#include "support/utf8.hpp"

namespace tarnik {

// The text of src/shell/bridge_script.js, embedded by the build (cmake/bridge_script.cmake).
std::string_view bridge_script_text();

std::string_view bridge_script() { return bridge_script_text(); }

bool is_app_url(std::string_view url) {
    return url.starts_with(kAppOrigin) && (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    Json m = Json::parse(text, nullptr, false);
    if (!m.is_object()) return fail("malformed bridge message");
    auto id = m.find("id");
    auto op = m.find("op");
    auto page = m.find("page");
    if (id == m.end() || !id->is_number_integer() || op == m.end() || !op->is_string() || page == m.end() ||
        !page->is_string() || page->get_ref<const std::string&>().empty())
        return fail("malformed bridge message");
    return BridgeMessage{id->get<std::int64_t>(), op->get<std::string>(), page->get<std::string>(), std::move(m)};
}

std::string deliver_script(const Json& message) {
    return "window.__TARNIK__&&window.__TARNIK__.__deliver(" + to_ascii_json(Json(to_compact(message))) + ");";
}

void append_ascii_string_literal(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto unit = [&](unsigned u) {
        const char esc[] = {'\\',         'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF],
                            kHex[u & 0xF]};
        out.append(esc, sizeof esc);
    };
    out.reserve(out.size() + text.size() + text.size() / 4 + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t plain = i;
        while (plain < text.size()) {
            const auto c = static_cast<unsigned char>(text[plain]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++plain;
        }
        out.append(text.substr(i, plain - i));
        i = plain;
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            unit(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence becomes one or two UTF-16 escapes; each maximal malformed part, U+FFFD.
        const Utf8Step step = utf8_step(text, i);
        i += step.length;
        if (!step.valid) {
            unit(0xFFFD);
            continue;
        }
        unsigned cp = step.code_point;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    out += '"';
}

std::string event_message_text(std::string_view event, std::string_view payload_json) {
    // The members in name order, as every message the bridge sends.
    std::string out = "{\"event\":";
    out += to_compact(Json(std::string(event)));
    out += ",\"kind\":\"event\",\"payload\":";
    out += payload_json;
    out += '}';
    return out;
}

std::string deliver_script_text(std::string_view message_json) {
    std::string script = "window.__TARNIK__&&window.__TARNIK__.__deliver(";
    append_ascii_string_literal(script, message_json);
    script += ");";
    return script;
}

Json reply_message(const PageCall& call, const Result<Json>& result) {
    if (result) return Json{{"kind", "reply"}, {"id", call.id}, {"page", call.page}, {"ok", true}, {"value", *result}};
    const Failure& failure = result.error();
    Json message{{"kind", "reply"}, {"id", call.id}, {"page", call.page}, {"ok", false}, {"error", failure.text}};
    // The page words its guidance by the reason, with the values the detail gives; the text is
    // what it shows otherwise. The cause stays out: it is for the log.
    if (const auto name = reason_name(failure.reason); !name.empty()) message["reason"] = std::string(name);
    if (!failure.detail.empty()) {
        Json detail = Json::object();
        for (const auto& [key, value] : failure.detail) detail[key] = value;
        message["detail"] = std::move(detail);
    }
    return message;
}

Json event_message(std::string_view event, const Json& payload) {
    return Json{{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}};
}

std::int64_t ListenerRegistry::add(std::string event) {
    const auto id = next_++;
    listeners_.emplace(id, std::move(event));
    return id;
}

void ListenerRegistry::remove(std::int64_t id) { listeners_.erase(id); }

void ListenerRegistry::clear() { listeners_.clear(); }

bool ListenerRegistry::has_listener(std::string_view event) const {
    for (const auto& [id, name] : listeners_)
        if (name == event) return true;
    return false;
}

bool PageSession::accept(std::string_view page) {
    if (page == current_) return true;
    if (std::find(gone_.begin(), gone_.end(), page) != gone_.end()) return false;
    if (!current_.empty()) {
        // Another document speaks: the one before it is gone, with its listeners and its calls.
        gone_.push_back(std::move(current_));
        if (gone_.size() > kRememberedPages) gone_.erase(gone_.begin());
        listeners_.clear();
        ++generation_;
    }
    current_ = std::string(page);
    return true;
}

PageCall PageSession::call(std::int64_t id) const { return PageCall{generation_, current_, id}; }

bool PageSession::is_current(const PageCall& call) const { return call.generation == generation_; }

}  // namespace tarnik
