/*
 * Checks how an update manifest is requested, read and judged, with loopback HTTP servers playing
 * the update host. The tests work at three levels: fetch_unsigned joins the byte fetch to the
 * parser and leaves the signature out, read_signed_manifest gets bytes, signature, keys and clock
 * directly, and check_update_from runs the whole path over HTTP. Hosts that sign do so with
 * channel_key(), whose public half signed_channel puts into the channel, so the two must stay
 * paired. Failures are compared with exact texts or Reason values, so rewording a message breaks
 * tests here.
 */
#include <gtest/gtest.h>

#include "signed_channel.hpp"
#include "support/utf8.hpp"
#include "update/check.hpp"
#include "update/manifest.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

constexpr const char* kPath = "/launcher/portable-latest.json";
// A fixed clock makes the request's query predictable: the error texts below can name
// "?t=1700000000" in full.
const auto kFixedNow = std::chrono::system_clock::time_point(1'700'000'000s);

// The manifest as the host serves it, read without its signature: the fetch's own rules.
Result<UpdateManifest> fetch_unsigned(const std::string& url, std::chrono::system_clock::time_point now = kFixedNow,
                                      std::chrono::milliseconds timeout = kManifestTimeout) {
    // Takes the same two steps as a real check, fetch then parse, but asks for no signature, so a
    // failure here comes from the transport, the size limit or the JSON.
    auto bytes = fetch_manifest_bytes(url, now, timeout);
    if (!bytes) return fail(bytes.error());
    // Decoding replaces bad bytes instead of failing, so invalid UTF-8 reaches the parser as
    // replacement characters and yields no error of its own.
    return parse_manifest(utf8_lossy(*bytes));
}

TEST(ManifestRequestUrl, AppendsWholeEpochSecondsAndZeroBefore1970) {
    using std::chrono::system_clock;
    // 1234.999 s must give 1234: the fraction is cut off, not rounded up to 1235.
    EXPECT_EQ(manifest_request_url("https://u/m.json", system_clock::time_point(1234s + 999ms)),
              "https://u/m.json?t=1234");
    EXPECT_EQ(manifest_request_url("https://u/m.json", system_clock::time_point(0s)), "https://u/m.json?t=0");
    // A whole day before the epoch would print as "-86400" if the count were used unclamped.
    EXPECT_EQ(manifest_request_url("https://u/m.json", system_clock::time_point(-86400s)), "https://u/m.json?t=0");
    // The edge just below zero: rounding down would give -1, so this catches a clamp applied to
    // the wrong value.
    EXPECT_EQ(manifest_request_url("https://u/m.json", system_clock::time_point(-1ms)), "https://u/m.json?t=0");
}

TEST(FetchManifest, SendsTimeQueryAndBothNoCacheHeadersInOrder) {
    LoopbackServer server([](const std::string&) { return testing::reply(200, R"({"version":"1.2.3"})"); });
    // Both bounds are cut to whole seconds just as the query is, so the comparison holds even when
    // the second ticks over during the request: before 100, sent at 100.9 as t=100, after 101.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto m = fetch_unsigned(server.url(kPath), std::chrono::system_clock::now());
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version, "1.2.3");

    const auto requests = server.requests();
    // One request and no more: a plain manifest fetch does not ask for the signature.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    const std::string prefix = std::string("GET ") + kPath + "?t=";
    ASSERT_TRUE(head.starts_with(prefix)) << head;
    // stoll stops at the first character that is no digit, here the space before the HTTP version,
    // so the rest of the request head does no harm.
    const long long t = std::stoll(head.substr(prefix.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // The line breaks on both sides make each search match a whole header line, so a longer value
    // such as "no-cache, no-store" would not pass.
    const auto cache_control = head.find("\r\nCache-Control: no-cache\r\n");
    const auto pragma = head.find("\r\nPragma: no-cache\r\n");
    ASSERT_NE(cache_control, std::string::npos) << head;
    ASSERT_NE(pragma, std::string::npos) << head;
    EXPECT_LT(cache_control, pragma);
}

TEST(FetchManifest, IgnoresStatusSoAnHtmlErrorPageFailsAsJson) {
    LoopbackServer server([](const std::string&) {
        return testing::reply(404, "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html");
    });
    auto m = fetch_unsigned(server.url(kPath));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "expected value at line 1 column 1");

    // A manifest is read even when it comes with an error status.
    LoopbackServer odd([](const std::string&) { return testing::reply(500, R"({"version":"3"})"); });
    auto ok = fetch_unsigned(odd.url(kPath));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->version, "3");
}

TEST(FetchManifest, DecodesInvalidUtf8Lossily) {
    LoopbackServer server([](const std::string&) { return testing::reply(200, "{\"version\":\"1.\xFF\xFE\"}"); });
    auto m = fetch_unsigned(server.url(kPath));
    ASSERT_TRUE(m.has_value()) << m.error();
    // Each of the two bad bytes, FF and FE, becomes its own U+FFFD (EF BF BD in UTF-8); they are
    // not merged into one.
    EXPECT_EQ(m->version, "1.\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(FetchManifest, StalledBodyFailsWithTheBodyErrorWhenTheTotalTimeOutExpires) {
    LoopbackServer server([](const std::string&) {
        // The host answers with its headers and then goes quiet, so the failure must carry the
        // text for reading a body, not the one for sending a request.
        auto r = testing::reply(200, R"({"version":"1.2.3","mac":"https://example.invalid/x"})");
        r.stall_after = 5;
        return r;
    });
    const auto started = std::chrono::steady_clock::now();
    auto m = fetch_unsigned(server.url(kPath), kFixedNow, 400ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "error decoding response body for url (" + server.url(kPath) + "?t=1700000000)");
    EXPECT_LT(took, 5s);  // bounded by the time-out, not by the server
}

TEST(FetchManifest, AManifestOverOneMebibyteIsRefusedWithItsOwnText) {
    // A valid manifest padded with white space to the size asked for.
    const auto padded = [](std::size_t size) {
        // The size asked for must be at least the 19 characters of this document, or the
        // subtraction below would wrap around. JSON allows trailing white space, so the size alone
        // can get the padded text refused.
        std::string m = R"({"version":"1.2.3"})";
        m.append(size - m.size(), ' ');
        return m;
    };
    // Without an announced length the limit can be enforced only by counting what arrives, so both
    // ways of sending are tried.
    for (const bool announced : {true, false}) {
        // The two sizes straddle the limit: exactly kMaxManifestSize is still read, one byte more
        // is refused.
        for (const std::size_t size : {std::size_t{kMaxManifestSize}, std::size_t{kMaxManifestSize + 1}}) {
            LoopbackServer server([&](const std::string&) {
                auto r = testing::reply(200, padded(size));
                r.announce_length = announced;
                return r;
            });
            auto m = fetch_unsigned(server.url(kPath));
            if (size <= kMaxManifestSize) {
                ASSERT_TRUE(m.has_value()) << size << " announced " << announced << ": " << m.error();
                EXPECT_EQ(m->version, "1.2.3");
            } else {
                ASSERT_FALSE(m.has_value()) << size << " announced " << announced;
                EXPECT_EQ(m.error(), kManifestTooLarge);
            }
        }
    }
}

TEST(FetchManifest, UnreachableHostFailsWithTheSendErrorNamingTheFullUrl) {
    // A port bound but not listening, and held for the whole test: a connection to it is refused,
    // and no other program can take the port meanwhile.
    const int held = testing::cloexec_socket(AF_INET, SOCK_STREAM);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The address was zeroed, so bind was given port 0 and the system picked a free one;
    // getsockname reads back which.
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    // A failed ASSERT returns from the test at once, so the socket is closed by a destructor and
    // not by a last statement that might be skipped.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_held{held};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + kPath;
    auto m = fetch_unsigned(url, kFixedNow, 2s);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "error sending request for url (" + url + "?t=1700000000)");
}

// The channel of `server`, whose manifests are signed with the test program's key.
UpdateChannel signed_channel(const LoopbackServer& server) {
    // Leaves running_version to the caller, since the answer depends on it. The channel holds only
    // the server's address, so the server must still be running when the check is made.
    UpdateChannel channel;
    channel.manifest_url = server.url(kPath);
    channel.public_key = testing::channel_key().public_b64;
    return channel;
}

// A manifest with this build's three members (or the other platform's) as given.
std::string manifest_with(const std::string& version, const testing::ArtifactMembers& members, Json signature = "s") {
    // The check does not download the archive, so "u" and "d" need not be a real address and
    // digest. The signature is a Json value so that a case can pass nullptr and get a member that
    // is present but null.
    return Json{{"version", version}, {members.url, "u"}, {members.sha256, "d"}, {members.signature, signature}}.dump();
}

TEST(CheckUpdate, AnswersTheManifestVersionOnlyWhenNewerWithACompleteArtifactForThisPlatform) {
    using testing::kOtherMembers;
    using testing::kOwnMembers;
    struct Case {
        const char* name;
        std::string manifest;
        Json expected;
    };
    // Merging the second manifest over the first keeps one version and gathers the members of both
    // platforms.
    Json both = Json::parse(manifest_with("1.3.0", kOwnMembers));
    both.update(Json::parse(manifest_with("1.3.0", kOtherMembers)));
    // A null answer means "nothing to offer" and is a success, not an error. 99.0.0 without a
    // usable archive gets null just as 1.2.2 does against a running 1.2.3. " v1.3.0 " counts as
    // newer despite its spaces and "v", yet is answered exactly as written.
    const Case cases[] = {
        {"only a far newer version", R"({"version":"99.0.0"})", nullptr},
        {"signature null", manifest_with("99.0.0", kOwnMembers, nullptr), nullptr},
        {"complete but same version", manifest_with("1.2.3", kOwnMembers), nullptr},
        {"complete but older", manifest_with("1.2.2", kOwnMembers), nullptr},
        {"only the other platform's archive", manifest_with("99.0.0", kOtherMembers), nullptr},
        {"complete and newer, text kept as written",
         R"({"version":" v1.3.0 ",")" + std::string(kOwnMembers.url) + R"(":"u",")" + kOwnMembers.sha256 +
             R"(":"d",")" + kOwnMembers.signature + R"(":"s","notes":"x"})",
         " v1.3.0 "},
        {"both platforms' archives", both.dump(), "1.3.0"},
    };
    for (const auto& c : cases) {
        LoopbackServer server(testing::signed_manifests(
            testing::channel_key(), [&](const std::string&) { return testing::reply(200, c.manifest); }));
        UpdateChannel channel = signed_channel(server);
        channel.running_version = "1.2.3";
        auto answer = check_update_from(channel);
        ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.expected) << c.name;
    }
}

// The check of a Mac that is too old for the new version says so instead of offering it.
TEST(CheckUpdate, DeclinesForAMacTooOldForTheNewVersionAndSaysWhichMacosItNeeds) {
    // The member names are spelled out and the platform is set below, so the macOS rule is tested
    // whichever system the tests are built for.
    Json manifest = {{"version", "1.3.0"},
                     {"mac", "u"},
                     {"macSha256", "d"},
                     {"macSignature", "s"},
                     {"macMinimumSystemVersion", "14.0"}};
    LoopbackServer server(testing::signed_manifests(
        testing::channel_key(), [&](const std::string&) { return testing::reply(200, manifest.dump()); }));
    UpdateChannel channel = signed_channel(server);
    channel.running_version = "1.2.3";
    channel.platform = UpdatePlatform::macos;
    // 13.6 is below the required 14.0, so the newer version becomes an error that names the
    // requirement, not a null answer that would look like being up to date.
    channel.os_version = "13.6";
    auto answer = check_update_from(channel);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "새 버전은 macOS 14.0 이상이 필요함 — 업데이트를 제공하지 않습니다.");
    // 14.2.1 meets the minimum of 14.0. Nothing else has changed, so the system version alone
    // decided the refusal above.
    channel.os_version = "14.2.1";
    answer = check_update_from(channel);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "1.3.0");
}

TEST(CheckUpdate, PassesTheFetchErrorThroughUnchanged) {
    LoopbackServer server(testing::signed_manifests(testing::channel_key(), [](const std::string&) {
        return testing::reply(200, R"({"version":5,"expires":"2999-01-01T00:00:00Z"})");
    }));
    UpdateChannel channel = signed_channel(server);
    channel.running_version = "1.0.0";
    auto answer = check_update_from(channel);
    ASSERT_FALSE(answer.has_value());
    // Column 12 is the 5 itself: the brace is column 1, the quoted name fills 2 to 10 and the
    // colon is 11. Moving "version" within the document would change this text.
    EXPECT_EQ(answer.error(), "invalid type: integer `5`, expected a string at line 1 column 12");
}

// A manifest is believed only when a trusted key signed exactly its bytes, and only until its
// expiry; its signature is judged before anything in it is read.
TEST(SignedManifest, IsBelievedOnlyWhenATrustedKeySignedItsExactBytesAndItHasNotExpired) {
    const testing::ScratchDir dir;
    const auto first = testing::MinisignKey::make(dir.path(), "first");
    const auto second = testing::MinisignKey::make(dir.path(), "second");
    const auto stranger = testing::MinisignKey::make(dir.path(), "stranger");
    // One second after the expiry in the "expired" case and almost five days before the one in
    // `fresh`, so the outcome does not depend on the real date.
    const auto now = std::chrono::system_clock::time_point(1'800'000'000s);  // 2027-01-15T08:00:00Z
    const std::string fresh = R"({"version":"1.3.0","expires":"2027-01-20T00:00:00Z"})";
    const auto signature = [&](const testing::MinisignKey& key, const std::string& bytes,
                               const std::vector<std::string>& options = {}) {
        // Each call overwrites the same file and signs it at once, so a signature belongs to the
        // bytes passed in that call.
        testing::write_file(dir / "m.json", bytes);
        return key.sign(dir / "m.json", options);
    };
    // The spaces around the comma are deliberate: the list must still yield two usable keys.
    const std::string both = first.public_b64 + " , " + second.public_b64;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> signature;
        std::string keys;
        Reason reason;  // unspecified: believed
    };
    std::string edited = fresh;
    // Turns 1.3.0 into 9.3.0. The text stays valid JSON with a good expiry, so only the signature,
    // made for the unedited bytes, can give it away.
    edited[edited.find("1.3.0")] = '9';
    const Case cases[] = {
        {"signed by the trusted key", fresh, signature(first, fresh), first.public_b64, Reason::unspecified},
        {"signed by the second of two trusted keys", fresh, signature(second, fresh), both, Reason::unspecified},
        {"no signature on the host", fresh, std::nullopt, first.public_b64, Reason::channel_unsigned},
        {"an error page for a signature", fresh, "<html>404</html>", first.public_b64,
         Reason::channel_signature_invalid},
        {"signed by a key that is not trusted", fresh, signature(stranger, fresh), both,
         Reason::channel_signature_invalid},
        {"one byte edited after signing", edited, signature(first, fresh), first.public_b64,
         Reason::channel_signature_invalid},
        {"a legacy signature over the raw bytes", fresh, signature(first, fresh, {"-l"}), first.public_b64,
         Reason::channel_signature_invalid},
        {"expired", R"({"version":"1.3.0","expires":"2027-01-15T07:59:59Z"})",
         signature(first, R"({"version":"1.3.0","expires":"2027-01-15T07:59:59Z"})"), first.public_b64,
         Reason::channel_expired},
        {"no expiry", R"({"version":"1.3.0"})", signature(first, R"({"version":"1.3.0"})"), first.public_b64,
         Reason::channel_expired},
        {"an expiry that is no time", R"({"version":"1.3.0","expires":"soon"})",
         signature(first, R"({"version":"1.3.0","expires":"soon"})"), first.public_b64, Reason::channel_expired},
        {"signed but not a manifest", R"({"expires":"2027-01-20T00:00:00Z"})",
         signature(first, R"({"expires":"2027-01-20T00:00:00Z"})"), first.public_b64, Reason::channel_malformed},
    };
    for (const auto& c : cases) {
        auto m = read_signed_manifest(c.bytes, c.signature, c.keys, now);
        if (c.reason == Reason::unspecified) {
            ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().logged();
            EXPECT_EQ(m->version, "1.3.0") << c.name;
            continue;
        }
        ASSERT_FALSE(m.has_value()) << c.name;
        EXPECT_EQ(m.error().reason, c.reason) << c.name << ": " << m.error().logged();
        // A missing signature and a wrong one share the text kManifestUnsigned; only the reason
        // tells them apart, which is why it is compared first. For a malformed manifest just the
        // reason is checked.
        if (c.reason != Reason::channel_malformed) {
            EXPECT_EQ(m.error(), c.reason == Reason::channel_expired ? kManifestExpired : kManifestUnsigned) << c.name;
        }
    }
}

// Through the host: the signature is fetched beside the manifest with the same fresh query, and
// a host that has none offers no update.
TEST(SignedManifest, TheCheckFetchesTheSignatureBesideTheManifestAndOffersNothingWithoutIt) {
    const std::string manifest = manifest_with("1.3.0", testing::kOwnMembers);
    LoopbackServer signed_host(testing::signed_manifests(
        testing::channel_key(), [&](const std::string&) { return testing::reply(200, manifest); }));
    UpdateChannel channel = signed_channel(signed_host);
    channel.running_version = "1.2.3";
    auto offered = check_update_from(channel);
    ASSERT_TRUE(offered.has_value()) << offered.error().logged();
    EXPECT_EQ(*offered, "1.3.0");
    const auto requests = signed_host.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The suffix belongs to the path and so comes before the query; appended to the finished URL
    // it would end up inside the value of t.
    EXPECT_TRUE(requests[1].starts_with(std::string("GET ") + kPath + ".minisig?t=")) << requests[1];
    EXPECT_NE(requests[1].find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << requests[1];

    // The manifest served here is complete and unexpired, so the absent signature is the one thing
    // that can stop the offer.
    LoopbackServer bare([&](const std::string& target) {
        if (target.find(".minisig") != std::string::npos) return testing::reply(404, "not found", "text/plain");
        return testing::reply(200, testing::with_expiry(manifest));
    });
    channel.manifest_url = bare.url(kPath);
    auto refused = check_update_from(channel);
    ASSERT_FALSE(refused.has_value());
    // The 404 counts as having no signature, not as a bad one, although a manifest's own status is
    // ignored: the "not found" body must not be judged as signature text.
    EXPECT_EQ(refused.error().reason, Reason::channel_unsigned);
    EXPECT_EQ(refused.error(), kManifestUnsigned);
}

}  // namespace
}  // namespace tarnik
