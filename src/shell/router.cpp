#include "shell/router.hpp"

#include <array>
#include <cstdint>

namespace tarnik {

namespace {

const std::string* text_member(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void invoke(const BridgeMessage& m, const PageCall& call, PageSession&, BridgeSurface& shell) {
    const std::string* command = text_member(m.body, "command");
    if (command == nullptr) return shell.reply(call, fail("malformed bridge message"));
    shell.invoke(call, *command, m.body.contains("args") ? m.body["args"] : Json::object());
}

void listen(const BridgeMessage& m, const PageCall& call, PageSession& page, BridgeSurface& shell) {
    const std::string* name = text_member(m.body, "event");
    if (name == nullptr) return shell.reply(call, fail("event name missing"));
    shell.reply(call, Json(page.listeners().add(*name)));
    // After the reply, so the page has its listener in place when they come.
    shell.listened(*name);
}

void unlisten(const BridgeMessage& m, const PageCall& call, PageSession& page, BridgeSurface& shell) {
    auto l = m.body.find("listener");
    if (l != m.body.end() && l->is_number_integer()) page.listeners().remove(l->get<std::int64_t>());
    shell.reply(call, Json(nullptr));
}

void emit(const BridgeMessage& m, const PageCall& call, PageSession&, BridgeSurface& shell) {
    const std::string* name = text_member(m.body, "event");
    if (name == nullptr) return shell.reply(call, fail("event name missing"));
    shell.emit_event(*name, m.body.contains("payload") ? m.body["payload"] : Json(nullptr));
    shell.reply(call, Json(nullptr));
}

void set_title(const BridgeMessage& m, const PageCall& call, PageSession&, BridgeSurface& shell) {
    const std::string* title = text_member(m.body, "title");
    if (title == nullptr) return shell.reply(call, fail("title missing"));
    shell.set_title(*title);
    shell.reply(call, Json(nullptr));
}

void start_dragging(const BridgeMessage&, const PageCall& call, PageSession&, BridgeSurface& shell) {
    shell.start_drag();
    shell.reply(call, Json(nullptr));
}

constexpr std::array<BridgeRoute, 7> kRoutes = {{
    {"invoke", false, invoke},
    {"event.listen", true, listen},
    {"event.unlisten", true, unlisten},
    {"event.emit", true, emit},
    // The page has one window: emitting to a window is emitting.
    {"event.emit_to", true, emit},
    {"window.set_title", true, set_title},
    {"window.start_dragging", true, start_dragging},
}};

}  // namespace

std::span<const BridgeRoute> bridge_routes() { return kRoutes; }

bool is_granted(std::string_view op) {
    for (const auto& r : kRoutes)
        if (r.granted && r.op == op) return true;
    return false;
}

std::string permission_error(std::string_view op) {
    return std::string(op) + " not allowed on window main: the page's permissions do not grant it";
}

void route_bridge_message(const BridgeMessage& message, PageSession& page, BridgeSurface& shell) {
    if (!page.accept(message.page)) return;
    const PageCall call = page.call(message.id);  // the call's id, with the document that made it
    for (const auto& r : kRoutes)
        if (r.op == message.op) return r.handle(message, call, page, shell);
    shell.reply(call, fail(permission_error(message.op)));
}

}  // namespace tarnik
