#pragma once
// Where each of the page's calls goes: one table from the bridge's operation to its handler, over
// what the shell can do for the page. Toolkit-free, so the routes are tested without a display.
#include <span>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

// What the routes reach in the shell. UI thread only.
class BridgeSurface {
public:
    virtual ~BridgeSurface() = default;
    // Answers `call`; only the document that made it takes the answer.
    virtual void reply(const PageCall& call, const Result<Json>& result) = 0;
    // Runs the page's command `name`; the command answers `call` itself.
    virtual void invoke(const PageCall& call, const std::string& name, const Json& args) = 0;
    // The page listens for `event` now: what was held for it goes out.
    virtual void listened(const std::string& event) = 0;
    virtual void emit_event(std::string_view event, const Json& payload) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void start_drag() = 0;
};

struct BridgeRoute {
    std::string_view op;
    // Whether it is a shell-level operation of the page's own window, which the page's
    // permissions grant; the commands ("invoke") are not subject to them.
    bool granted;
    void (*handle)(const BridgeMessage& message, const PageCall& call, PageSession& page, BridgeSurface& shell);
};

std::span<const BridgeRoute> bridge_routes();

// Shell-level operations the page in window "main" may call.
bool is_granted(std::string_view op);
std::string permission_error(std::string_view op);

// Routes one message of the app's own page: a document that is gone gets no answer, the first
// message of a new one starts its session, and an operation without a route is refused.
void route_bridge_message(const BridgeMessage& message, PageSession& page, BridgeSurface& shell);

}  // namespace tarnik
