#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace tarnik {
namespace {

TEST(BridgePermissions, GrantEventsTitleAndDragOnly) {
    for (const char* op : {"event.listen", "event.unlisten", "event.emit", "event.emit_to", "window.set_title",
                           "window.start_dragging"})
        EXPECT_TRUE(is_granted(op)) << op;
    for (const char* op : {"shell.spawn", "shell.stdin_write", "window.close", "window.set_size", "invoke", "", "EVENT.LISTEN"})
        EXPECT_FALSE(is_granted(op)) << op;
    EXPECT_EQ(permission_error("shell.spawn"), "shell.spawn not allowed on window main: the page's permissions do not grant it");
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
    for (const char* text : {"", "[]", "{}", R"({"id":"1","op":"invoke"})", R"({"id":1})", R"({"id":1.5,"op":"x"})", "{\"id\":1,"})
        EXPECT_FALSE(parse_bridge_message(text)) << text;
    auto m = parse_bridge_message(R"({"id":7,"op":"invoke","command":"app_version","args":{}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->op, "invoke");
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
    EXPECT_EQ(Json::parse(text.get<std::string>()), Json({{"kind", "event"}, {"event", "engine-status"}, {"payload", payload}}));
}

TEST(BridgeDelivery, EngineTextTravelsAsOneAsciiStringLiteralThatParsesToTheSameObject) {
    const std::string payload =
        "{\"evt\":\"status\", \"name\":\"</script>\\\"');alert(1)//\xE2\x80\xA8\xE2\x80\xA9 \xED\x95\x9C \xF0\x9F\x98\x80\","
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
    append_ascii_string_literal(literal, "a\xFF\xED\xA0\x80" "b\x01");
    EXPECT_EQ(literal, "\"a\\ufffd\\ufffd\\ufffd\\ufffdb\\u0001\"");
}

TEST(BridgeDelivery, RepliesCarryValueOrError) {
    EXPECT_EQ(reply_message(3, Json("0.1.111")), Json({{"kind", "reply"}, {"id", 3}, {"ok", true}, {"value", "0.1.111"}}));
    EXPECT_EQ(reply_message(4, fail("엔진이 실행 중이 아닙니다.")),
              Json({{"kind", "reply"}, {"id", 4}, {"ok", false}, {"error", "엔진이 실행 중이 아닙니다."}}));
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

}  // namespace
}  // namespace tarnik
