#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell/router.hpp"

namespace tarnik {
namespace {

TEST(BridgePermissions, GrantEventsTitleAndDragOnly) {
    for (const char* op :
         {"event.listen", "event.unlisten", "event.emit", "event.emit_to", "window.set_title", "window.start_dragging"})
        EXPECT_TRUE(is_granted(op)) << op;
    for (const char* op :
         {"shell.spawn", "shell.stdin_write", "window.close", "window.set_size", "invoke", "", "EVENT.LISTEN"})
        EXPECT_FALSE(is_granted(op)) << op;
    EXPECT_EQ(permission_error("shell.spawn"),
              "shell.spawn not allowed on window main: the page's permissions do not grant it");
}

TEST(BridgeOrigin, OnlyTheAppsOwnOriginCounts) {
    EXPECT_TRUE(is_app_url("tarnik://app/index.html"));
    EXPECT_TRUE(is_app_url("tarnik://app"));
    EXPECT_FALSE(is_app_url("tarnik://app.evil/index.html"));
    EXPECT_FALSE(is_app_url("tarnik://apple/"));
    EXPECT_FALSE(is_app_url("https://tarnik://app/"));
    EXPECT_FALSE(is_app_url("about:blank"));
}

TEST(BridgeMessages, MalformedMessagesAreRefused) {
    for (const char* text : {"", "[]", "{}", R"({"id":"1","op":"invoke","page":"p"})", R"({"id":1,"page":"p"})",
                             R"({"id":1.5,"op":"x","page":"p"})", "{\"id\":1,", R"({"id":1,"op":"invoke"})",
                             R"({"id":1,"op":"invoke","page":7})", R"({"id":1,"op":"invoke","page":""})"})
        EXPECT_FALSE(parse_bridge_message(text)) << text;
    auto m = parse_bridge_message(R"({"id":7,"op":"invoke","page":"a1","command":"app_version","args":{}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->op, "invoke");
    EXPECT_EQ(m->page, "a1");
}

TEST(BridgeDelivery, DataTravelsAsOneAsciiStringLiteralThatParsesBack) {
    const Json payload = {{"evt", "status"}, {"name", "</script>\"');alert(1)//\u2028\u2029 한글 \\"}};
    const std::string script = deliver_script(event_message("engine-status", payload));
    const std::string prefix = "window.__TARNIK__&&window.__TARNIK__.__deliver(";
    ASSERT_TRUE(script.starts_with(prefix));
    ASSERT_TRUE(script.ends_with(");"));
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    for (unsigned char c : literal) EXPECT_LT(c, 0x80) << "non-ASCII would reach the script source";
    const Json text = Json::parse(literal);
    ASSERT_TRUE(text.is_string()) << "the argument is a single string literal";
    EXPECT_EQ(Json::parse(text.get<std::string>()),
              Json({{"kind", "event"}, {"event", "engine-status"}, {"payload", payload}}));
}

TEST(BridgeDelivery, EngineTextTravelsAsOneAsciiStringLiteralThatParsesToTheSameObject) {
    const std::string payload =
        "{\"evt\":\"status\", \"name\":\"</script>\\\"');alert(1)//\xE2\x80\xA8\xE2\x80\xA9 \xED\x95\x9C "
        "\xF0\x9F\x98\x80\","
        "\"esc\":\"\\u0001\\n\\\\\",\"n\":1.50}";
    const std::string script = deliver_script_text(event_message_text("engine-status", payload));
    const std::string prefix = "window.__TARNIK__&&window.__TARNIK__.__deliver(";
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(");"));
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    for (unsigned char c : literal) ASSERT_LT(c, 0x80) << "non-ASCII would reach the script source";
    const Json text = Json::parse(literal);
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(Json::parse(text.get<std::string>()),
              Json({{"kind", "event"}, {"event", "engine-status"}, {"payload", Json::parse(payload)}}));
}

TEST(BridgeDelivery, AMalformedByteBecomesTheReplacementCharacter) {
    std::string literal;
    append_ascii_string_literal(literal,
                                "a\xFF\xED\xA0\x80"
                                "b\x01");
    EXPECT_EQ(literal, "\"a\\ufffd\\ufffd\\ufffd\\ufffdb\\u0001\"");
}

TEST(BridgeDelivery, RepliesCarryValueOrErrorAndNameTheDocumentThatCalled) {
    EXPECT_EQ(reply_message(PageCall{0, "a1", 3}, Json("0.1.111")),
              Json({{"kind", "reply"}, {"id", 3}, {"page", "a1"}, {"ok", true}, {"value", "0.1.111"}}));
    EXPECT_EQ(
        reply_message(PageCall{2, "b2", 4}, fail("엔진이 실행 중이 아닙니다.")),
        Json({{"kind", "reply"}, {"id", 4}, {"page", "b2"}, {"ok", false}, {"error", "엔진이 실행 중이 아닙니다."}}));
}

TEST(BridgeListeners, RemovedListenersNoLongerCount) {
    ListenerRegistry r;
    const auto a = r.add("engine-status");
    const auto b = r.add("engine-status");
    EXPECT_NE(a, b);
    EXPECT_TRUE(r.has_listener("engine-status"));
    EXPECT_FALSE(r.has_listener("engine-org-select"));
    r.remove(a);
    EXPECT_TRUE(r.has_listener("engine-status"));
    r.remove(b);
    EXPECT_FALSE(r.has_listener("engine-status"));
}

TEST(PageReload, ANewDocumentStartsWithoutTheListenersOfTheOneBefore) {
    PageSession page;
    ASSERT_TRUE(page.accept("first"));
    const auto old_listener = page.listeners().add("engine-status");
    ASSERT_TRUE(page.accept("first"));
    EXPECT_TRUE(page.listeners().has_listener("engine-status")) << "the same document keeps its listeners";

    ASSERT_TRUE(page.accept("second"));
    EXPECT_FALSE(page.listeners().has_listener("engine-status"))
        << "events must wait for the new document to listen, not go to the old one's listeners";
    const auto new_listener = page.listeners().add("engine-status");
    EXPECT_NE(new_listener, old_listener) << "listener ids are never reused";
    page.listeners().remove(old_listener);
    EXPECT_TRUE(page.listeners().has_listener("engine-status"));
}

TEST(PageReload, AnswersToADocumentThatIsGoneAreNotDelivered) {
    PageSession page;
    ASSERT_TRUE(page.accept("first"));
    const PageCall login = page.call(1);  // say google_login, still running when the page reloads
    EXPECT_TRUE(page.is_current(login));

    ASSERT_TRUE(page.accept("second"));
    const PageCall version = page.call(1);  // the new document numbers its calls from 1 again
    EXPECT_FALSE(page.is_current(login));
    EXPECT_TRUE(page.is_current(version));
    EXPECT_NE(reply_message(login, Json("late")), reply_message(version, Json("late")))
        << "the answer names the document it belongs to";
    EXPECT_EQ(reply_message(version, Json("0.1.111"))["page"], "second");

    // A message still on its way from the document that is gone is not answered, and does not
    // make the shell think that document is back.
    EXPECT_FALSE(page.accept("first"));
    EXPECT_TRUE(page.accept("second"));
    EXPECT_TRUE(page.is_current(version));

    ASSERT_TRUE(page.accept("third"));
    EXPECT_FALSE(page.is_current(version));
    EXPECT_FALSE(page.accept("second"));
    EXPECT_FALSE(page.accept("first"));
}

}  // namespace
}  // namespace tarnik
