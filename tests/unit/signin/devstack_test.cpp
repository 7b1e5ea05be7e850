// The local stand-ins, driven over loopback the way the launcher and a browser drive them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "signin/exchange.hpp"
#include "signin/pkce.hpp"
#include "signin/signin.hpp"
#include "support/base64.hpp"
#include "support/http.hpp"
#include "support/percent.hpp"
#include "test_support.hpp"

namespace tarnik {
namespace {

using test::DevStack;
using test::raw_exchange;
using test::raw_get;

constexpr std::string_view kClient = "tarnik-dev-client";
// Nothing has to listen on this port, because the tests read the Location header and do not follow
// it. The closing slash counts: the same address with the path "/callback" is refused.
const std::string kRedirect = "http://127.0.0.1:5555/";

// Index 0 is the header and 1 the claims. For "a.b.c" and index 1, the loop leaves "b.c" and the
// cut after it leaves "b". The signature is not checked here.
Json jwt_part(const std::string& jwt, int index) {
    std::string part = jwt;
    for (int i = 0; i < index; ++i) part = part.substr(part.find('.') + 1);
    part = part.substr(0, part.find('.'));
    // The parts of a token use the URL form of base64, without padding. The strict decoder gets
    // the standard alphabet, filled up with "=" to a multiple of four.
    for (auto& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (part.size() % 4 != 0) part += '=';
    const auto bytes = base64_decode_strict(part);
    if (!bytes) return nullptr;
    // Parsing with exceptions turned off gives a discarded value for bad JSON, so the comparison
    // in the test fails and nothing is thrown.
    return Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

// The code the stand-in hands to the redirect URI, or "" when it answered otherwise.
std::string code_from(const test::RawResponse& response) {
    // An account page comes with status 200 and so yields "". The code is decoded because it
    // travels as "4%2F0..." in the Location header, while the exchange expects "4/0...".
    if (response.status != 302) return "";
    const auto code = test::query_param(response.headers.at("location"), "code");
    return code ? percent_decode(*code) : "";
}

std::string fresh_code(const DevStack& ds, const std::string& verifier, const std::string& redirect = kRedirect) {
    return code_from(
        raw_get(ds.auth_port(), authorization_url("/o/oauth2/v2/auth", kClient, redirect, code_challenge(verifier))));
}

// The exact text exchange_code is expected to fail with: a fixed Korean lead, the status, the
// error and its description, and then the raw JSON body. The status is written in as 400, so this
// helper does not fit other failures.
std::string google_failure(const std::string& error, const std::string& description) {
    return "Google 인증 코드 교환 실패 [400] " + error + ":" + description + " {\"error\":\"" + error +
           "\",\"error_description\":\"" + description + "\"}";
}

TEST(DevStack, IssuesASignedSessionForAVerifiedCodeOnce) {
    DevStack ds({"--auto-account", "alex.morgan@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    // The verifier stays with the test, and the authorisation request carries just the challenge
    // computed from it. The exchange below then has to present the verifier itself.
    const std::string verifier = rand_string(64);
    const auto redirect =
        raw_get(ds.auth_port(), authorization_url("/o/oauth2/v2/auth", kClient, kRedirect, code_challenge(verifier)));
    ASSERT_EQ(redirect.status, 302);
    const std::string location = redirect.headers.at("location");
    EXPECT_TRUE(location.starts_with(kRedirect + "?code=4%2F0")) << location;
    const std::string code = code_from(redirect);

    const auto result = exchange_code(ds.auth_url(), code, verifier, kRedirect);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["email"], "alex.morgan@example.com");
    EXPECT_EQ((*result)["name"], "Alex Morgan");
    const std::string jwt = (*result)["jwt"];
    EXPECT_EQ(jwt_part(jwt, 0), (Json{{"alg", "HS256"}, {"typ", "JWT"}}));
    const Json claims = jwt_part(jwt, 1);
    EXPECT_EQ(claims["email"], "alex.morgan@example.com");
    EXPECT_EQ(claims["name"], "Alex Morgan");
    // The times depend on the clock of the run, so just their order is checked.
    EXPECT_GT(claims["exp"].get<long long>(), claims["iat"].get<long long>());

    // Comparing the whole Result checks both that the second exchange fails and that it fails with
    // this very text.
    EXPECT_EQ(exchange_code(ds.auth_url(), code, verifier, kRedirect),
              Result<Json>(fail(google_failure("invalid_grant", "Code was already redeemed."))));
}

TEST(DevStack, RejectsExchangesThatDoNotMatchTheAuthorisation) {
    DevStack ds({"--auto-account", "haneul.kim@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    const std::string verifier = rand_string(64);
    {
        SCOPED_TRACE("another verifier");
        const std::string code = fresh_code(ds, verifier);
        // The code itself is good here and just the verifier is wrong, so the error must name the
        // verifier.
        EXPECT_EQ(exchange_code(ds.auth_url(), code, rand_string(64), kRedirect),
                  Result<Json>(fail(google_failure("invalid_grant", "Invalid code verifier."))));
        // The failed attempt used the code up.
        EXPECT_EQ(exchange_code(ds.auth_url(), code, verifier, kRedirect),
                  Result<Json>(fail(google_failure("invalid_grant", "Code was already redeemed."))));
    }
    {
        SCOPED_TRACE("another redirect URI");
        const std::string code = fresh_code(ds, verifier);
        // It differs from the authorised address in the port alone, 5556 against 5555, which must
        // be enough for a refusal.
        EXPECT_EQ(exchange_code(ds.auth_url(), code, verifier, "http://127.0.0.1:5556/"),
                  Result<Json>(fail(google_failure("redirect_uri_mismatch", "Bad Request"))));
    }
    {
        SCOPED_TRACE("a code it never issued");
        EXPECT_EQ(exchange_code(ds.auth_url(), "4/0made-up", verifier, kRedirect),
                  Result<Json>(fail(google_failure("invalid_grant", "Malformed auth code."))));
    }
    {
        SCOPED_TRACE("members missing");
        // exchange_code takes all three values as arguments, so a request that lacks two of them
        // has to be put together by hand.
        HttpRequest request;
        request.method = "POST";
        request.url = ds.auth_url() + "/api/auth/google/desktop";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"code":"x"})";
        const auto response = http_send(request);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(sign_in_result_from(response->body),
                  Result<Json>(fail("code, code_verifier and redirect_uri are required")));
    }
}

TEST(DevStack, AuthorisationEndpointChecksItsParameters) {
    DevStack ds({"--auto-account", "haneul.kim@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    const std::string challenge = code_challenge(rand_string(64));
    // With an empty endpoint the result is the query alone, including its "?", ready to be put
    // behind a path.
    const std::string good_query = authorization_url("", kClient, kRedirect, challenge);
    // Changes one parameter and leaves the rest alone. The "=" in the search keeps
    // "code_challenge" from matching "code_challenge_method". For the last parameter no "&" is
    // found, and the replacement then runs to the end of the string. The value must already be
    // percent-encoded.
    const auto with = [&](const std::string& key, const std::string& value) {
        std::string target = "/o/oauth2/v2/auth" + good_query;
        const auto start = target.find(key + "=");
        const auto end = target.find('&', start);
        return target.replace(start, end - start, key + "=" + value);
    };
    // A wrong client or redirect URI is answered directly with 401 or 400, because there is no
    // accepted address to send an error to. Later faults go back to the redirect URI as a 302. In
    // the row ending in "%2B" the challenge has its full length but contains "+", so its
    // characters are checked as well. The unchanged query at the end shows that the other rows
    // fail by their one change.
    const struct {
        std::string target;
        int status;
        std::string error;  // the "error" the stand-in redirects with
    } cases[] = {
        {with("client_id", "someone-else"), 401, ""},
        {with("redirect_uri", percent_encode("http://localhost:5555/")), 400, ""},
        {with("redirect_uri", percent_encode("http://127.0.0.1:5555/callback")), 400, ""},
        {with("redirect_uri", percent_encode("https://127.0.0.1:5555/")), 400, ""},
        {with("redirect_uri", percent_encode("http://127.0.0.1:70000/")), 400, ""},
        {with("redirect_uri", percent_encode("http://attacker.example/")), 400, ""},
        {with("redirect_uri", percent_encode("http://[::2]:5555/")), 400, ""},
        {with("redirect_uri", percent_encode("http://[::1]/")), 400, ""},
        {with("response_type", "token"), 302, "unsupported_response_type"},
        {with("scope", percent_encode("openid email drive")), 302, "invalid_scope"},
        {with("scope", "profile"), 302, "invalid_scope"},
        {with("code_challenge", challenge.substr(1)), 302, "invalid_request"},
        {with("code_challenge", challenge.substr(1) + "%2B"), 302, "invalid_request"},
        {with("code_challenge_method", "plain"), 302, "invalid_request"},
        {"/o/oauth2/v2/auth" + good_query, 302, ""},
    };
    for (const auto& c : cases) {
        const auto response = raw_get(ds.auth_port(), c.target);
        EXPECT_EQ(response.status, c.status) << c.target;
        // The refusals made directly are done at this point; the checks below need a Location
        // header.
        if (response.status != 302) continue;
        const std::string location = response.headers.at("location");
        EXPECT_TRUE(location.starts_with(kRedirect + "?")) << location;
        // A row with no expected error passes when the parameter is missing altogether.
        EXPECT_EQ(test::query_param(location, "error").value_or(""), c.error) << c.target;
    }
    // The IPv6 loopback is a loopback redirect too.
    const auto v6 = raw_get(ds.auth_port(), with("redirect_uri", percent_encode("http://[::1]:5555/")));
    EXPECT_EQ(v6.status, 302);
    EXPECT_TRUE(v6.headers.at("location").starts_with("http://[::1]:5555/?code=")) << v6.headers.at("location");
}

// The form goes out as given, so its values must already be percent-encoded, such as "%40" for
// "@".
std::string post_form(const std::string& form) {
    return "POST /o/oauth2/v2/auth/choose HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Finds the id that ties the page to its authorisation request. The pattern needs the name
// directly before the value, and a page without such a field gives "".
std::string request_id(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex(R"re(name="request" value="([^"]+)")re")) ? m[1].str() : "";
}

TEST(DevStack, LetsTheUserPickADemoAccountOrCancel) {
    // Started without --auto-account, so the endpoint shows a page and waits for a choice.
    DevStack ds;
    ASSERT_TRUE(ds.ready()) << ds.error();
    const std::string verifier = rand_string(64);
    const std::string target = authorization_url("/o/oauth2/v2/auth", kClient, kRedirect, code_challenge(verifier));

    const auto page = raw_get(ds.auth_port(), target);
    ASSERT_EQ(page.status, 200);
    for (const char* email : {"haneul.kim@example.com", "alex.morgan@example.com", "aoi.sato@example.com"})
        EXPECT_NE(page.body.find(email), std::string::npos) << email;
    const std::string id = request_id(page.body);
    ASSERT_FALSE(id.empty());

    const auto chosen = raw_exchange(ds.auth_port(), post_form("request=" + id + "&account=aoi.sato%40example.com"));
    const auto result = exchange_code(ds.auth_url(), code_from(chosen), verifier, kRedirect);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["email"], "aoi.sato@example.com");
    EXPECT_EQ((*result)["name"], "佐藤 葵");

    // A request is answered once.
    EXPECT_EQ(raw_exchange(ds.auth_port(), post_form("request=" + id + "&account=aoi.sato%40example.com")).status, 400);

    // The first id is spent, so cancelling needs a new page with a new id.
    const std::string id2 = request_id(raw_get(ds.auth_port(), target).body);
    const auto cancelled = raw_exchange(ds.auth_port(), post_form("request=" + id2 + "&deny=1"));
    ASSERT_EQ(cancelled.status, 302);
    EXPECT_EQ(cancelled.headers.at("location"), kRedirect + "?error=access_denied");
}

TEST(DevStack, UpdateHostServesFilesInsideItsFolderOnly) {
    test::TempDir tmp;
    namespace fs = std::filesystem;
    // The served folder lies one level below the temporary one, which puts secret.txt just outside
    // it, within reach of a single "..".
    const fs::path dir = tmp.path() / "served";
    fs::create_directories(dir / "launcher");
    std::ofstream(dir / "launcher" / "portable-latest.json") << R"({"version":"9.9.9"})";
    // The length is given because the last byte is zero. Without it the string would end after
    // three bytes and the test could not show that a zero byte is served unharmed.
    std::ofstream(dir / "launcher" / "TARNIK.app.tar.gz") << std::string("\x1f\x8b\x08\x00", 4);
    std::ofstream(tmp.path() / "secret.txt") << "outside";
    // A link is judged by where it leads: this one stays inside the folder and is served, while
    // the two below lead out of it and must not be.
    fs::create_symlink(dir / "launcher" / "portable-latest.json", dir / "inside-link.json");
    fs::create_symlink(tmp.path() / "secret.txt", dir / "outside-link.txt");
    fs::create_directory_symlink(tmp.path(), dir / "outside-dir");

    DevStack ds({"--update-dir", dir.string()});
    ASSERT_TRUE(ds.ready()) << ds.error();
    // Each refusal has the same status and body, so an answer does not reveal whether a file
    // exists outside the folder. The rows with "%2e" and "%2f" check that the path is decoded
    // before it is judged.
    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/launcher/portable-latest.json", 200, R"({"version":"9.9.9"})"},
        {"/launcher//./portable-latest.json", 200, R"({"version":"9.9.9"})"},
        {"/launcher/TARNIK.app.tar.gz", 200, std::string("\x1f\x8b\x08\x00", 4)},
        {"/inside-link.json", 200, R"({"version":"9.9.9"})"},
        {"/launcher/", 404, "not found\n"},
        {"/launcher", 404, "not found\n"},
        {"/", 404, "not found\n"},
        {"/missing.json", 404, "not found\n"},
        {"/../secret.txt", 404, "not found\n"},
        {"/launcher/../../secret.txt", 404, "not found\n"},
        {"/%2e%2e/secret.txt", 404, "not found\n"},
        {"/..%2fsecret.txt", 404, "not found\n"},
        {"/outside-link.txt", 404, "not found\n"},
        {"/outside-dir/secret.txt", 404, "not found\n"},
    };
    for (const auto& c : cases) {
        const auto response = raw_get(ds.update_port(), c.target);
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
    }
    EXPECT_EQ(raw_get(ds.update_port(), "/launcher/portable-latest.json").headers.at("content-type"),
              "application/json");
    EXPECT_EQ(ds.stop(), 0) << "the stand-in should end cleanly on SIGTERM";
}

TEST(DevStack, RefusesToShareAPortThatIsTaken) {
    DevStack first;
    ASSERT_TRUE(first.ready()) << first.error();
    // The update port is left to the system, so the authorisation port is the one that collides.
    auto second = spawn_piped(
        SidecarCommand{TARNIK_DEVSTACK,
                       {"--auth-port", std::to_string(first.auth_port()), "--update-port", "0", "--exit-with-stdin"}});
    ASSERT_TRUE(second) << second.error();
    // Stays empty if the events stop or 20 seconds pass without one, and then the comparison with
    // 1 fails.
    std::optional<int> status;
    std::string stderr_text;
    while (!status) {
        bool timed_out = false;
        auto event = second->events->receive_for(std::chrono::seconds(20), timed_out);
        if (!event) break;
        if (const auto* t = std::get_if<Terminated>(&*event)) status = t->code;
        // Standard error may arrive in several pieces. The loop ends at the Terminated event, so
        // the message has to arrive before that.
        if (const auto* e = std::get_if<StderrChunk>(&*event)) stderr_text += e->bytes;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stderr_text, "tarnik-devstack: cannot listen on 127.0.0.1:" + std::to_string(first.auth_port()) +
                               " (is it in use?)\n");
}

// ---------------------------------------------------------------------------------------------
// Update host: ranges, validators and a broken-off download

namespace fs = std::filesystem;

// Bytes whose value follows their offset with a period of 251, which no chunk size shares: a part
// taken from the wrong offset never matches.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    // Offset 250 holds 250, offset 251 starts again at 0 and offset 300 holds 49.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// The stream lives just for this statement, so the file is written out and closed before the next
// request can read it. An existing file is overwritten.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Call this after writing, since a later write would move the time again. A failed ASSERT leaves
// this helper but not the test that called it.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

test::RawResponse get_with(std::uint16_t port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& method = "GET") {
    // The connection is to be closed after the answer, so that its end also marks the end of the
    // body.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    return raw_exchange(port, request + "\r\n");
}

// The name has to be given in lower case. A missing header reads as "", which lets a table expect
// an absent header with an empty string.
std::string header(const test::RawResponse& response, const std::string& name) {
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? "" : it->second;
}

TEST(DevStack, UpdateHostAnswersOneByteRangeAndIgnoresRangesItDoesNotServe) {
    test::TempDir tmp;
    const std::string data = patterned(1000);
    write_file(tmp.path() / "app.tar.gz", data);
    // The five nanoseconds must not show in Last-Modified, which counts in whole seconds.
    set_mtime(tmp.path() / "app.tar.gz", 784111777, 5);
    // Ends beyond the file are pulled in: of 1000 bytes, "990-5000" gives 990 to 999 and "-5"
    // gives 995 to 999. A start past the last byte, or a wish for the last zero bytes, gets 416.
    // The number of 23 digits is too large for 64 bits and must count as past the end, not wrap
    // around. A list, a reversed range or another unit is ignored, and the whole file is sent with
    // 200.
    const struct {
        std::string range;
        int status;
        std::string content_range;
        std::size_t first, length;  // of the part expected in the body
    } cases[] = {
        {"", 200, "", 0, 1000},
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=99999999999999999999999-", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},
        {"bytes=20-10", 200, "", 0, 1000},
        {"items=0-1", 200, "", 0, 1000},
    };
    // The slow mode sends its part in several pieces, each read at its own offset.
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--update-rate", "3000"}}) {
        SCOPED_TRACE(extra.empty() ? "at once" : "slowly");
        std::vector<std::string> args{"--update-dir", tmp.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        DevStack ds(args);
        ASSERT_TRUE(ds.ready()) << ds.error();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.range);
            // An empty range means that no Range header is sent at all, not one with an empty
            // value.
            const auto response =
                get_with(ds.update_port(), "/app.tar.gz",
                         c.range.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                         : std::vector<std::pair<std::string, std::string>>{{"Range", c.range}});
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(header(response, "content-range"), c.content_range);
            // In the rows with 416 the length is 0, so this expects an empty body.
            EXPECT_EQ(response.body, data.substr(c.first, c.length));
            EXPECT_EQ(header(response, "content-length"), std::to_string(c.length));
            EXPECT_EQ(header(response, "accept-ranges"), "bytes");
            EXPECT_EQ(header(response, "last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
            // A leading quote means a strong tag; a weak one would begin with "W/" and could not
            // be used to continue a download.
            EXPECT_TRUE(header(response, "etag").starts_with('"')) << header(response, "etag");
        }
        // An answer that is no file is never cut into a part.
        const auto missing = get_with(ds.update_port(), "/missing.tar.gz", {{"Range", "bytes=0-2"}});
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "not found\n");
        EXPECT_EQ(header(missing, "content-range"), "");
    }
}

TEST(DevStack, UpdateHostSendsAPartOnlyOfTheVersionTheClientHasBegun) {
    test::TempDir tmp;
    const fs::path file = tmp.path() / "app.tar.gz";
    write_file(file, std::string(100, 'a'));
    set_mtime(file, 784111777, 0);
    DevStack ds({"--update-dir", tmp.path().string()});
    ASSERT_TRUE(ds.ready()) << ds.error();
    // Asks for both validators as they are at the moment of the call, so it is called again after
    // each change to the file.
    const auto validators = [&] {
        const auto response = raw_get(ds.update_port(), "/app.tar.gz");
        return std::pair{header(response, "etag"), header(response, "last-modified")};
    };
    const auto [etag_first, date_first] = validators();

    // Touched within the same second: one Last-Modified, but another entity tag.
    set_mtime(file, 784111777, 1);
    const auto [etag_touched, date_touched] = validators();
    EXPECT_NE(etag_touched, etag_first);
    EXPECT_EQ(date_touched, date_first);

    // Replaced by a rename with another file of the same size.
    write_file(tmp.path() / "next", std::string(100, 'b'));
    // The date is 23 seconds later but the size stays at 100 bytes, so a tag built from the size
    // alone would not notice the exchange.
    set_mtime(tmp.path() / "next", 784111800, 0);
    fs::rename(tmp.path() / "next", file);
    const auto [etag, date] = validators();
    EXPECT_NE(etag, etag_touched);

    // Either validator of the present file earns the part from offset 40, which is 60 bytes of
    // "b". An outdated one gets the whole new file, because joining its tail to an old beginning
    // would give a broken archive. The weak form of the right tag is not accepted either.
    const struct {
        std::string if_range;
        int status;
        std::string body;
    } cases[] = {
        {etag, 206, std::string(60, 'b')},         {date, 206, std::string(60, 'b')},
        {etag_first, 200, std::string(100, 'b')},  {etag_touched, 200, std::string(100, 'b')},
        {"W/" + etag, 200, std::string(100, 'b')}, {date_first, 200, std::string(100, 'b')},
    };
    for (const auto& c : cases) {
        const auto response =
            get_with(ds.update_port(), "/app.tar.gz", {{"Range", "bytes=40-"}, {"If-Range", c.if_range}});
        EXPECT_EQ(response.status, c.status) << c.if_range;
        EXPECT_EQ(response.body, c.body) << c.if_range;
    }

    // A date is no proof of the version while the file may still change within its second.
    const fs::path fresh = tmp.path() / "fresh.tar.gz";
    write_file(fresh, std::string(100, 'c'));
    // An hour ahead keeps the file within its unsettled time however slowly the test runs. The
    // date sent back is exactly the one received, and the whole file must come all the same.
    set_mtime(fresh, std::time(nullptr) + 3600, 0);
    const std::string fresh_date = header(raw_get(ds.update_port(), "/fresh.tar.gz"), "last-modified");
    const auto response =
        get_with(ds.update_port(), "/fresh.tar.gz", {{"Range", "bytes=40-"}, {"If-Range", fresh_date}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string(100, 'c'));
}

TEST(DevStack, UpdateHostBreaksOffTheFirstDownloadOfEachArchiveOnce) {
    test::TempDir tmp;
    const std::string data = patterned(100000);
    const fs::path dir = tmp.path() / "launcher";
    fs::create_directories(dir);
    // The three files hold the same bytes, so any difference in treatment comes from their names.
    for (const char* name : {"app.tar.gz", "app.delta", "portable-latest.json"}) write_file(dir / name, data);
    DevStack ds({"--update-dir", tmp.path().string(), "--update-cut-once"});
    ASSERT_TRUE(ds.ready()) << ds.error();

    // A request for a part counts as a first download too: the second row asks from offset 1000
    // and is broken off within its 99000 bytes. The JSON file is no archive and comes whole.
    const struct {
        std::string target;
        std::string range;
        int status;
        std::size_t first;
        bool cut;
    } cases[] = {
        {"/launcher/app.tar.gz", "", 200, 0, true},
        {"/launcher/app.delta", "bytes=1000-", 206, 1000, true},
        {"/launcher/portable-latest.json", "", 200, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::vector<std::pair<std::string, std::string>> headers =
            c.range.empty() ? std::vector<std::pair<std::string, std::string>>{}
                            : std::vector<std::pair<std::string, std::string>>{{"Range", c.range}};
        const std::string part = data.substr(c.first);
        const auto first = get_with(ds.update_port(), c.target, headers);
        EXPECT_EQ(first.status, c.status);
        // The full length is announced even when the body is broken off, which is how a client can
        // tell that bytes are missing.
        EXPECT_EQ(header(first, "content-length"), std::to_string(part.size()));
        if (c.cut) {
            // Something must arrive, but not everything, and it must be a true beginning of the
            // part, so that a client can go on from there.
            EXPECT_FALSE(first.body.empty());
            EXPECT_LT(first.body.size(), part.size());
            EXPECT_TRUE(part.starts_with(first.body));
        } else {
            EXPECT_EQ(first.body, part);
        }
        // The same request again now comes whole. The break is counted per file, since the second
        // archive is still cut after the first has had its turn.
        const auto again = get_with(ds.update_port(), c.target, headers);
        EXPECT_EQ(again.status, c.status);
        EXPECT_EQ(again.body, part);
    }
}

// The stand-in started here rather than through DevStack, to read what it logs on standard error.
class LoggingDevStack {
public:
    // A failed start is not reported here: the ports stay 0 and ready() returns false, so a test
    // must check it first. The system picks both ports, and they are learned from the lines on
    // standard output.
    explicit LoggingDevStack(const std::vector<std::string>& args) {
        SidecarCommand command{TARNIK_DEVSTACK, {"--auth-port", "0", "--update-port", "0", "--exit-with-stdin"}};
        command.args.insert(command.args.end(), args.begin(), args.end());
        auto child = spawn_piped(command);
        if (!child) return;
        child_ = std::move(*child);
        // The two lines may come in either order. Anything written to standard error in the
        // meantime is kept for log_lines.
        while (auth_port_ == 0 || update_port_ == 0) {
            const auto event = next_event();
            if (!event) return;
            if (const auto* line = std::get_if<StdoutLine>(&*event)) {
                const auto port_after = [&](std::string_view prefix) -> std::uint16_t {
                    return line->bytes.starts_with(prefix)
                               ? static_cast<std::uint16_t>(std::stoi(line->bytes.substr(prefix.size())))
                               : 0;
                };
                if (const auto p = port_after("auth http://127.0.0.1:")) auth_port_ = p;
                if (const auto p = port_after("update http://127.0.0.1:")) update_port_ = p;
            }
        }
    }
    ~LoggingDevStack() {
        // A pid of 0 or below would make kill signal a whole group of processes, so a child that
        // never started is left alone.
        if (child_.pid <= 0) return;
        ::kill(child_.pid, SIGTERM);
        // Reading on until the events end lets the child finish before its channel is dropped; 20
        // silent seconds end the wait too.
        while (next_event()) {}
    }
    // A copy would signal the same child a second time when destroyed.
    LoggingDevStack(const LoggingDevStack&) = delete;
    LoggingDevStack& operator=(const LoggingDevStack&) = delete;

    // Both ports must be known, as a child that ended after printing one of them is of no use to a
    // test.
    bool ready() const { return auth_port_ != 0 && update_port_ != 0; }
    std::uint16_t auth_port() const { return auth_port_; }
    std::uint16_t update_port() const { return update_port_; }

    // The whole lines logged so far, once there are `count` of them or 20 seconds have passed.
    std::vector<std::string> log_lines(std::size_t count) {
        // Counts line ends, so a line that has arrived in part does not count yet. The log is
        // never emptied, and the count therefore includes the lines of earlier requests.
        const auto complete = [&] { return static_cast<std::size_t>(std::ranges::count(log_, '\n')) >= count; };
        // The 20 seconds apply to each wait for an event and start again whenever one arrives.
        // When the wait fails, the shorter list is returned and the test's comparison shows what
        // is missing.
        while (!complete())
            if (!next_event()) break;
        std::vector<std::string> lines;
        std::istringstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // The next event, with standard error taken into the log; nullopt once the child is gone or
    // has been silent for 20 seconds.
    std::optional<ProcessEvent> next_event() {
        // There is no channel if the child could not be started.
        if (!child_.events) return std::nullopt;
        bool timed_out = false;
        auto event = child_.events->receive_for(std::chrono::seconds(20), timed_out);
        if (event)
            if (const auto* err = std::get_if<StderrChunk>(&*event)) log_ += err->bytes;
        // The event is returned for the constructor, which looks for output lines in it. log_lines
        // has no use for them and lets them go.
        return event;
    }

    SpawnedChild child_;
    std::uint16_t auth_port_ = 0, update_port_ = 0;
    // Kept as raw bytes, because a piece of standard error may end in the middle of a line.
    std::string log_;
};

TEST(DevStack, UpdateHostLogsTheBodyBytesItSentButNoQueryOrRange) {
    test::TempDir tmp;
    write_file(tmp.path() / "app.tar.gz", patterned(1000));
    LoggingDevStack ds({"--update-dir", tmp.path().string(), "--update-cut-once"});
    ASSERT_TRUE(ds.ready());

    const auto cut = raw_get(ds.update_port(), "/app.tar.gz?token=SECRET");
    // Makes sure that the download really was broken off. Otherwise the first log line could show
    // 1000 for the file's size and would prove nothing about the bytes sent.
    ASSERT_LT(cut.body.size(), 1000U);
    get_with(ds.update_port(), "/app.tar.gz?token=SECRET", {{"Range", "bytes=100-149"}});
    get_with(ds.update_port(), "/app.tar.gz", {}, "HEAD");
    raw_get(ds.update_port(), "/missing.json?token=SECRET");
    raw_get(ds.auth_port(), "/o/oauth2/v2/auth?client_id=SECRET");
    // The counts are of body bytes: 50 for offsets 100 to 149, none for HEAD and 10 for "not
    // found\n". The line for the authorisation endpoint has no count. The fixed order relies on
    // each request being finished before the next is sent.
    EXPECT_EQ(ds.log_lines(5), (std::vector<std::string>{
                                   "update GET /app.tar.gz 200 " + std::to_string(cut.body.size()),
                                   "update GET /app.tar.gz 206 50",
                                   "update HEAD /app.tar.gz 200 0",
                                   "update GET /missing.json 404 10",
                                   "auth GET /o/oauth2/v2/auth 401",
                               }));
}

}  // namespace
}  // namespace tarnik
