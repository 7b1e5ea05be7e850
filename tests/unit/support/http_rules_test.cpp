// The HTTP client's rules that hold whichever library carries the request, without a network:
// where a redirect may lead, how a body is received, when an exchange has stalled, and which
// roots a certificate file names.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/http_rules.hpp"
#include "test_certificate.hpp"

namespace tarnik::http_rules {
namespace {

using namespace std::chrono_literals;

// Each row asks the rule about a single hop, so no request is made. An https origin may move to
// https alone, while an http origin may move to either, and a target whose scheme is missing or is
// anything else is refused. Schemes compare without regard to case, which is why the mixed-case
// rows are here.
TEST(HttpRedirectRule, AnHttpsRequestOnlyMovesToHttpsAndNoRequestFollowsMoreThanTenRedirects) {
    const struct {
        const char* from;
        const char* to;
        // Counts the redirects already followed before this one, so 9 asks about the tenth hop and
        // 10 about the eleventh.
        int followed;
        bool allowed;
    } cases[] = {
        {"https://a.test/x", "https://b.test/y", 0, true},
        {"https://a.test/x", "http://b.test/y", 0, false},
        {"HTTPS://a.test/x", "http://a.test/x", 0, false},
        {"https://a.test/x", "HTTPS://b.test/y", 0, true},
        {"https://a.test/x", "HttP://b.test/y", 0, false},
        // The local stand-ins are plain http, and may send a request on to either.
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/y", 0, true},
        {"http://127.0.0.1:8080/x", "https://b.test/y", 0, true},
        // Nothing but http and https, from either.
        {"http://a.test/x", "ftp://b.test/y", 0, false},
        {"https://a.test/x", "file:///etc/passwd", 0, false},
        {"http://a.test/x", "javascript:alert(1)", 0, false},
        {"http://a.test/x", "", 0, false},
        {"http://a.test/x", "//b.test/y", 0, false},
        {"http://a.test/x", "https+x://b.test/y", 0, false},
        // The tenth redirect is followed, the eleventh is not.
        {"https://a.test/x", "https://b.test/y", 9, true},
        {"https://a.test/x", "https://b.test/y", 10, false},
        {"http://a.test/x", "http://b.test/y", 10, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_follow_redirect(c.from, c.to, c.followed), c.allowed)
            << c.from << " -> " << c.to << " after " << c.followed;
}

TEST(HttpUrlScheme, OnlyALeadingWellFormedSchemeCountsAndOnlyHttpAndHttpsAreUsable) {
    const struct {
        const char* url;
        // The scheme expected in lower case, whatever the case in the URL; empty when the URL does
        // not open with a well-formed one. A host with a port and no scheme still yields
        // something: "a.test:443/x" reads as the scheme "a.test", because dots are legal there,
        // and it is then turned down as unusable.
        const char* scheme;
        bool usable;
        bool https;
    } cases[] = {
        {"https://a.test/", "https", true, true},
        {"HTTPS://a.test/", "https", true, true},
        {"http://a.test/", "http", true, false},
        {"ftp://a.test/", "ftp", false, false},
        {"svn+ssh://a.test/", "svn+ssh", false, false},
        {"a.test:443/x", "a.test", false, false},
        {"1http://a.test/", "", false, false},
        {" https://a.test/", "", false, false},
        {"://a.test/", "", false, false},
        {"https//a.test/", "", false, false},
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
        EXPECT_EQ(has_usable_scheme(c.url), c.usable) << c.url;
        EXPECT_EQ(is_https(c.url), c.https) << c.url;
    }
}

// Time is passed in as a value, so the test never sleeps and its edges can be checked to the
// millisecond.
TEST(HttpStallWatch, AnExchangeStallsOnceNothingHasMovedForTheWholeLimit) {
    // The clock's epoch serves as an arbitrary start; only the distances from it matter here.
    const StallWatch::Clock::time_point t0{};
    StallWatch watch(100ms, t0);
    EXPECT_FALSE(watch.stalled(t0 + 99ms));
    // The limit is inclusive: 99ms of silence is still alive, exactly 100ms is a stall.
    EXPECT_TRUE(watch.stalled(t0 + 100ms));
    // This comes after the watch has already answered that it stalled at 100ms. The answer is not
    // latched: it is worked out afresh from the latest movement, so moving at 80ms puts the stall
    // at 80 + 100 = 180ms.
    watch.moved(t0 + 80ms);
    EXPECT_FALSE(watch.stalled(t0 + 179ms)) << "a movement starts the limit again";
    EXPECT_TRUE(watch.stalled(t0 + 180ms));
    EXPECT_EQ(watch.deadline(), t0 + 180ms);

    // Without a limit there is no deadline to report, and even a year of silence is not a stall.
    StallWatch unlimited(std::nullopt, t0);
    EXPECT_FALSE(unlimited.stalled(t0 + std::chrono::hours(24 * 365)));
    EXPECT_EQ(unlimited.deadline(), std::nullopt);
}

// One body received piece by piece, with every callback writing what it saw into `events`.
struct BodyCase {
    // Every member has a default, so a case names just what it sets. Designated initializers must
    // follow the order of declaration, so moving a member here means reordering the cases too.
    const char* name = "";
    std::optional<std::uint64_t> limit = std::nullopt;
    // The two levels of optional say different things. An empty outer one skips `start`; an outer
    // one holding an empty inner one calls `start` with no length known, which is what
    // `std::optional<std::uint64_t>{}` in a case gives.
    std::optional<std::optional<std::uint64_t>> announced = std::nullopt;  // none: `start` is never called
    bool sink = false;
    // A zero-based index into `pieces`; -1 matches none, since the pieces are numbered from 0.
    int sink_fails_at = -1;  // the piece the sink refuses
    int on_body_throws_at = -1;
    std::vector<std::string> pieces = {};
    std::string start_result = {};               // "" for success
    std::vector<std::string> take_results = {};  // one per piece, "" for success
    std::vector<std::string> events = {};
    // What `take_body` should return at the end: empty when a sink took the data, and otherwise
    // the pieces accepted before any failure.
    std::string body = {};
};

// The order for each piece is visible in the expected events: the limit is checked first, then the
// sink, then `on_body`, then `on_progress`. A failure at one step keeps the later ones from
// running, so a piece over the limit leaves no event at all and one the sink refuses leaves just
// its "sink" event.
TEST(HttpBodyReceiver, TheBodyIsTakenByTheRequestsLimitSinkAndWatchersInThatOrder) {
    const std::string url = "https://a.test/archive";
    // The text expected when a watcher throws. It carries the request's URL and not the
    // exception's own message, so it must be kept in step with `url`.
    const std::string decode = "error decoding response body for url (https://a.test/archive)";
    const std::string limit = "the archive is too large";
    const BodyCase cases[] = {
        {.name = "kept, no length announced",
         .announced = std::optional<std::uint64_t>{},
         .pieces = {"ab", "cd"},
         .take_results = {"", ""},
         .events = {"body ab", "progress 2/-", "body cd", "progress 4/-"},
         .body = "abcd"},
        {.name = "kept, its length announced",
         .announced = std::optional<std::uint64_t>{4},
         .pieces = {"ab", "cd"},
         .take_results = {"", ""},
         .events = {"body ab", "progress 2/4", "body cd", "progress 4/4"},
         .body = "abcd"},
        {.name = "a piece before the head starts a body of no announced length",
         .pieces = {"ab"},
         .take_results = {""},
         .events = {"body ab", "progress 2/-"},
         .body = "ab"},
        {.name = "announced at the limit",
         .limit = 4,
         .announced = std::optional<std::uint64_t>{4},
         .pieces = {"ab", "cd"},
         .take_results = {"", ""},
         .events = {"body ab", "progress 2/4", "body cd", "progress 4/4"},
         .body = "abcd"},
        {.name = "announced over the limit: nothing is read",
         .limit = 4,
         .announced = std::optional<std::uint64_t>{5},
         .pieces = {"ab"},
         .start_result = limit,
         .take_results = {limit},
         .events = {},
         .body = ""},
        {.name = "sent over the limit: the piece that crosses it is not taken",
         .limit = 3,
         .announced = std::optional<std::uint64_t>{},
         .pieces = {"ab", "cd", "e"},
         .take_results = {"", limit, limit},
         .events = {"body ab", "progress 2/-"},
         .body = "ab"},
        {.name = "a limit of nothing takes an empty body",
         .limit = 0,
         .announced = std::optional<std::uint64_t>{0},
         .pieces = {"", "a"},
         .take_results = {"", limit},
         .events = {"body ", "progress 0/0"},
         .body = ""},
        {.name = "a sink takes the body, which is not kept; the sink sees each piece first",
         .announced = std::optional<std::uint64_t>{4},
         .sink = true,
         .pieces = {"ab", "cd"},
         .take_results = {"", ""},
         .events = {"sink ab", "body ab", "progress 2/4", "sink cd", "body cd", "progress 4/4"},
         .body = ""},
        {.name = "a sink that fails ends the body with its own text, and sees nothing more",
         .announced = std::optional<std::uint64_t>{},
         .sink = true,
         .sink_fails_at = 1,
         .pieces = {"ab", "cd", "ef"},
         .take_results = {"", "No space left on device (os error 28)", "No space left on device (os error 28)"},
         .events = {"sink ab", "body ab", "progress 2/-", "sink cd"},
         .body = ""},
        {.name = "a watcher that throws ends the body as one that did not arrive whole",
         .announced = std::optional<std::uint64_t>{},
         .on_body_throws_at = 0,
         .pieces = {"ab", "cd"},
         .take_results = {decode, decode},
         .events = {"body ab"},
         .body = "ab"},
        {.name = "a length no string can hold is no error: the body grows as it comes",
         .announced = std::optional<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()},
         .pieces = {"ab"},
         .take_results = {""},
         .events = {"body ab", "progress 2/18446744073709551615"},
         .body = "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        // Index of the piece being delivered. The callbacks capture it by reference to know when
        // they should fail.
        int piece = -1;
        HttpRequest request;
        request.url = url;
        request.body_limit = c.limit;
        request.body_limit_error = limit;
        // The sink is set just for the cases that ask for one, because its presence is what stops
        // the receiver from keeping the body.
        if (c.sink)
            request.body_sink = [&](std::string_view data) -> Status {
                // Recorded before the refusal, so the piece that fails still shows up as "sink cd"
                // in the expected events.
                events.push_back("sink " + std::string(data));
                if (piece == c.sink_fails_at) return fail("No space left on device (os error 28)");
                return {};
            };
        request.on_body = [&](std::string_view data) {
            events.push_back("body " + std::string(data));
            // Thrown after the event is recorded. The case expects the body "ab" but no progress
            // event, which shows that the piece is kept before the watcher sees it and that
            // progress is reported after.
            if (piece == c.on_body_throws_at) throw std::runtime_error("watcher failed");
        };
        request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            events.push_back("progress " + std::to_string(received) + "/" + (total ? std::to_string(*total) : "-"));
        };
        // Built once the limit and all callbacks are in place; the request is declared earlier and
        // so outlives it.
        BodyReceiver receiver(request);
        if (c.announced) {
            const Status started = receiver.start(*c.announced);
            // The error is read only on failure; success is mapped to "" so that both outcomes
            // compare as strings.
            EXPECT_EQ(started ? "" : started.error(), c.start_result);
        }
        // Fatal on purpose, as the loop below indexes `take_results` by piece.
        ASSERT_EQ(c.pieces.size(), c.take_results.size());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            piece = static_cast<int>(i);
            // Pieces keep coming after a failure to show that it sticks. With a limit of 3, "ab"
            // is taken and "cd" would make 4 and is refused; "e" would fit at 3, yet it gets the
            // same error.
            const Status taken = receiver.take(c.pieces[i]);
            EXPECT_EQ(taken ? "" : taken.error(), c.take_results[i]) << "piece " << i;
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(receiver.take_body(), c.body);
    }
}

// Wraps the Base64 text at 64 characters a line, as PEM files do. `eol` ends every line, the
// markers included, so passing " \r\n" puts a trailing blank and a carriage return on each.
std::string pem_block(const std::string& label, const std::vector<std::uint8_t>& der, const char* eol = "\n") {
    const std::string base64 = base64_encode(der);
    std::string text = "-----BEGIN " + label + "-----" + eol;
    for (std::size_t at = 0; at < base64.size(); at += 64) text += base64.substr(at, 64) + eol;
    return text + "-----END " + label + "-----" + eol;
}

TEST(HttpCertificateFile, EveryCertificateBlockIsReadAndAMalformedOneRefusesTheFile) {
    // 100 bytes encode to 136 characters, so this block spans three lines of 64, 64 and 8 and
    // tests the joining of lines. The bytes are no real certificate: the reader is expected to
    // decode a block without interpreting what is in it.
    const std::vector<std::uint8_t> first(100, 0x30);
    // Encodes to "MAMBAgM=", the text written out by hand in the malformed cases, so those fail
    // for their framing and not for their content.
    const std::vector<std::uint8_t> second{0x30, 0x03, 0x01, 0x02, 0x03};
    using Ders = std::vector<std::vector<std::uint8_t>>;
    const struct {
        const char* name;
        std::string pem;
        // An empty list differs from none: a file with no certificate block reads successfully as
        // zero certificates, while one bad block refuses everything, even a good block after it.
        std::optional<Ders> certificates;  // none: the file is refused
    } cases[] = {
        {"one certificate", pem_block("CERTIFICATE", first), Ders{first}},
        {"CRLF line ends and trailing blanks", pem_block("CERTIFICATE", first, " \r\n"), Ders{first}},
        {"a bundle with comments between its certificates",
         "# roots\nsubject=CN = one\n" + pem_block("CERTIFICATE", first) + "\nsubject=CN = two\n" +
             pem_block("CERTIFICATE", second),
         Ders{first, second}},
        {"other blocks are passed over",
         pem_block("PRIVATE KEY", first) + pem_block("TRUSTED CERTIFICATE", first) + pem_block("CERTIFICATE", second),
         Ders{second}},
        {"no block at all", "not a certificate\n", Ders{}},
        {"an empty file", "", Ders{}},
        {"a block without its end", "-----BEGIN CERTIFICATE-----\nMAMBAgM=\n", std::nullopt},
        {"a block cut by another", "-----BEGIN CERTIFICATE-----\nMAMBAgM=\n" + pem_block("CERTIFICATE", second),
         std::nullopt},
        {"content that is not Base64", "-----BEGIN CERTIFICATE-----\nMAM*AgM=\n-----END CERTIFICATE-----\n",
         std::nullopt},
        {"an empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", std::nullopt},
        {"a valid block after a broken one still refuses the file",
         "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n" + pem_block("CERTIFICATE", second),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = pem_certificates(c.pem);
        if (!c.certificates) {
            EXPECT_FALSE(parsed) << c.name;
            // A refused file has no value to look at, so the checks below must be skipped.
            continue;
        }
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        EXPECT_EQ(*parsed, *c.certificates) << c.name;
    }
}

// The file the tests' own TLS servers are trusted through reads as OpenSSL reads it.
TEST(HttpCertificateFile, ACertificateWrittenByOpenSslReadsAsTheSameDer) {
    namespace fs = std::filesystem;
    // `mkdtemp` replaces the six X characters in place, so the name has to live in a writable
    // string, and the path is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tarnik-pem-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    testing::write_self_signed_certificate(dir / "cert.pem", dir / "key.pem");
    std::ifstream in(dir / "cert.pem", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();

    FILE* file = std::fopen((dir / "cert.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    // OpenSSL's own reading of the same file is the reference. It returns a new object that the
    // caller must free.
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(cert, nullptr);
    unsigned char* der = nullptr;
    // With a null pointer passed in, `i2d_X509` allocates the buffer itself and returns its
    // length, or a value of zero or less on failure.
    const int size = i2d_X509(cert, &der);
    ASSERT_GT(size, 0);
    // Copied out first, since the buffer is released on the next line.
    const std::vector<std::uint8_t> expected(der, der + size);
    OPENSSL_free(der);
    X509_free(cert);
    std::error_code ec;
    // The PEM text is already in memory, so the directory can go before the comparison. The error
    // code overload keeps a failed cleanup from throwing and failing the test.
    fs::remove_all(dir, ec);

    const auto parsed = pem_certificates(text.str());
    ASSERT_TRUE(parsed) << parsed.error();
    // Fatal, as `front` on an empty list would be undefined.
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front(), expected);
}

}  // namespace
}  // namespace tarnik::http_rules
