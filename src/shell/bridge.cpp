#include "shell/bridge.hpp"

#include <array>

namespace tarnik {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  if (window.__TARNIK__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnik;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const call = (op, fields) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      post(Object.assign({ id, op }, fields));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
  const unlisten = (id) => {
    if (listeners.delete(id)) call('event.unlisten', { listener: id }).catch(() => {});
  };
  const deliver = (text) => {
    const m = JSON.parse(text);
    if (m.kind === 'reply') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.kind === 'event') {
      for (const l of Array.from(listeners.values())) {
        if (l.event !== m.event) continue;
        try { l.handler(m.payload); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, '__TARNIK__', {
    value: Object.freeze({
      invoke: (command, args) => call('invoke', { command, args: args === undefined ? {} : args }),
      listen: (event, handler) => call('event.listen', { event }).then((id) => {
        listeners.set(id, { event, handler });
        return () => unlisten(id);
      }),
      emit: (event, payload) => call('event.emit', { event, payload: payload === undefined ? null : payload }).then(() => {}),
      setTitle: (title) => call('window.set_title', { title }).then(() => {}),
      startDragging: () => call('window.start_dragging', {}).then(() => {}),
      __deliver: deliver,
    }),
  });
})();
)JS";

// What the page may ask of the shell itself: events, its own window's title and a window move.
constexpr std::array<std::string_view, 6> kGranted = {
    "event.listen", "event.unlisten", "event.emit", "event.emit_to", "window.set_title", "window.start_dragging"};

}  // namespace

std::string_view bridge_script() { return kScript; }

bool is_app_url(std::string_view url) {
    return url.starts_with(kAppOrigin) && (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    Json m = Json::parse(text, nullptr, false);
    if (!m.is_object()) return fail("malformed bridge message");
    auto id = m.find("id");
    auto op = m.find("op");
    if (id == m.end() || !id->is_number_integer() || op == m.end() || !op->is_string())
        return fail("malformed bridge message");
    return BridgeMessage{id->get<std::int64_t>(), op->get<std::string>(), std::move(m)};
}

bool is_granted(std::string_view op) {
    for (auto g : kGranted)
        if (g == op) return true;
    return false;
}

std::string permission_error(std::string_view op) {
    return std::string(op) + " not allowed on window main: the page's permissions do not grant it";
}

std::string deliver_script(const Json& message) {
    return "window.__TARNIK__&&window.__TARNIK__.__deliver(" + to_ascii_json(Json(to_compact(message))) + ");";
}

Json reply_message(std::int64_t id, const Result<Json>& result) {
    if (result) return Json{{"kind", "reply"}, {"id", id}, {"ok", true}, {"value", *result}};
    return Json{{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", result.error()}};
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

bool ListenerRegistry::has_listener(std::string_view event) const {
    for (const auto& [id, name] : listeners_)
        if (name == event) return true;
    return false;
}

}  // namespace tarnik
