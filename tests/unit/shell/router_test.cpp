// The page's calls as the shell routes them, against a recording stand-in for the shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/router.hpp"

namespace tarnik {
namespace {

// Writes each call it gets from the router as one line of text, in order, so comparing a single
// list checks which calls were made, with what arguments, and in which sequence.
class RecordingShell final : public BridgeSurface {
public:
    std::vector<std::string> said;
    void reply(const PageCall& call, const Result<Json>& result) override {
        // A value is written as JSON and a failure as its text, so a null answer to call 6 reads
        // `reply 6 null`.
        said.push_back("reply " + std::to_string(call.id) + " " +
                       (result ? result->dump() : "error " + result.error().text));
    }
    void invoke(const PageCall& call, const std::string& name, const Json& args) override {
        said.push_back("invoke " + std::to_string(call.id) + " " + name + " " + args.dump());
    }
    void listened(const std::string& event) override { said.push_back("listened " + event); }
    void emit_event(std::string_view event, const Json& payload) override {
        said.push_back("emit " + std::string(event) + " " + payload.dump());
    }
    void set_title(const std::string& title) override { said.push_back("title " + title); }
    void start_drag() override { said.push_back("drag"); }
};

BridgeMessage message(std::int64_t id, std::string op, Json fields = Json::object(), std::string page = "p1") {
    // Id, op and page go both into the body and beside it. They are copied into the body first,
    // because the return statement moves `op` and `page` away. `fields` given as `{}` is null and
    // becomes an object at the first assignment.
    Json body = std::move(fields);
    body["id"] = id;
    body["op"] = op;
    body["page"] = page;
    return {id, std::move(op), std::move(page), std::move(body)};
}

TEST(BridgeRoutes, EachOperationReachesItsHandlerAndIsAnsweredOnce) {
    // What the page leaves out is filled in or refused: missing args become `{}` and a missing
    // payload null, but a missing event name or title is an error. An invoke with a valid command
    // gets no reply from the router, since the shell is handed the call to answer. Listening is
    // answered before `listened` is reported, whereas emitting, setting the title and dragging
    // come before their reply.
    const struct {
        BridgeMessage message;
        std::vector<std::string> said;
    } cases[] = {
        {message(1, "invoke", {{"command", "app_version"}, {"args", {{"a", "b"}}}}),
         {R"(invoke 1 app_version {"a":"b"})"}},
        {message(2, "invoke", {{"command", "check_update"}}), {"invoke 2 check_update {}"}},
        {message(3, "invoke", {{"command", 7}}), {"reply 3 error malformed bridge message"}},
        {message(4, "event.listen", {{"event", "engine-status"}}), {"reply 4 1", "listened engine-status"}},
        {message(5, "event.listen"), {"reply 5 error event name missing"}},
        {message(6, "event.unlisten", {{"listener", 1}}), {"reply 6 null"}},
        {message(7, "event.emit", {{"event", "x"}, {"payload", {1, 2}}}), {"emit x [1,2]", "reply 7 null"}},
        {message(8, "event.emit_to", {{"event", "x"}}), {"emit x null", "reply 8 null"}},
        {message(9, "window.set_title", {{"title", "TARNIK"}}), {"title TARNIK", "reply 9 null"}},
        {message(10, "window.set_title"), {"reply 10 error title missing"}},
        {message(11, "window.start_dragging"), {"drag", "reply 11 null"}},
        {message(12, "shell.spawn", {{"program", "/bin/sh"}}),
         {"reply 12 error shell.spawn not allowed on window main: the page's permissions do not grant it"}},
    };
    for (const auto& c : cases) {
        // A new session for each case makes the first listener id 1, as message 4 expects. It also
        // means message 6 removes a listener that was never added, and is still answered with
        // null.
        PageSession page;
        RecordingShell shell;
        // The test does not call accept() itself; routing a message is what brings its document
        // into the session.
        route_bridge_message(c.message, page, shell);
        EXPECT_EQ(shell.said, c.said) << c.message.op << " " << c.message.id;
    }
}

TEST(BridgeRoutes, AMessageFromADocumentThatIsGoneGetsNoAnswerAndANewOneStartsAfresh) {
    PageSession page;
    RecordingShell shell;
    route_bridge_message(message(1, "event.listen", {{"event", "engine-status"}}, "first"), page, shell);
    // Same id as the call before but another document, so this message replaces `first` and drops
    // its listener.
    route_bridge_message(message(1, "window.start_dragging", {}, "second"), page, shell);
    EXPECT_FALSE(page.listeners().has_listener("engine-status")) << "the reloaded page has no listeners yet";
    route_bridge_message(message(2, "window.start_dragging", {}, "first"), page, shell);
    // Two entries from each of the first two messages. The third leaves none: neither a reply nor
    // a second `drag`.
    EXPECT_EQ(shell.said, (std::vector<std::string>{"reply 1 1", "listened engine-status", "drag", "reply 1 null"}));
}

TEST(BridgeRoutes, ThePermissionsGrantTheShellOperationsOfTheTableAndNothingElse) {
    // Goes through the route table itself, so an operation added there without a permission fails
    // here. `invoke` is the one route that must not be granted by name.
    for (const auto& route : bridge_routes()) EXPECT_EQ(is_granted(route.op), route.op != "invoke") << route.op;
    EXPECT_FALSE(is_granted("shell.open"));
    EXPECT_FALSE(is_granted(""));
}

}  // namespace
}  // namespace tarnik
