// The local stand-ins, driven over loopback the way the launcher and a browser drive them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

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
const std::string kRedirect = "http://127.0.0.1:5555/";

Json jwt_part(const std::string& jwt, int index) {
    std::string part = jwt;
    for (int i = 0; i < index; ++i) part = part.substr(part.find('.') + 1);
    part = part.substr(0, part.find('.'));
    for (auto& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (part.size() % 4 != 0) part += '=';
    const auto bytes = base64_decode_strict(part);
    if (!bytes) return nullptr;
    return Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

// The code the stand-in hands to the redirect URI, or "" when it answered otherwise.
std::string code_from(const test::RawResponse& response) {
    if (response.status != 302) return "";
    const auto code = test::query_param(response.headers.at("location"), "code");
    return code ? percent_decode(*code) : "";
}

std::string fresh_code(const DevStack& ds, const std::string& verifier, const std::string& redirect = kRedirect) {
    return code_from(
        raw_get(ds.auth_port(), authorization_url("/o/oauth2/v2/auth", kClient, redirect, code_challenge(verifier))));
}

std::string google_failure(const std::string& error, const std::string& description) {
    return "Google 인증 코드 교환 실패 [400] " + error + ":" + description + " {\"error\":\"" + error +
           "\",\"error_description\":\"" + description + "\"}";
}

TEST(DevStack, IssuesASignedSessionForAVerifiedCodeOnce) {
    DevStack ds({"--auto-account", "alex.morgan@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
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
    EXPECT_GT(claims["exp"].get<long long>(), claims["iat"].get<long long>());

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
        EXPECT_EQ(exchange_code(ds.auth_url(), code, rand_string(64), kRedirect),
                  Result<Json>(fail(google_failure("invalid_grant", "Invalid code verifier."))));
        // The failed attempt used the code up.
        EXPECT_EQ(exchange_code(ds.auth_url(), code, verifier, kRedirect),
                  Result<Json>(fail(google_failure("invalid_grant", "Code was already redeemed."))));
    }
    {
        SCOPED_TRACE("another redirect URI");
        const std::string code = fresh_code(ds, verifier);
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
    const std::string good_query = authorization_url("", kClient, kRedirect, challenge);
    const auto with = [&](const std::string& key, const std::string& value) {
        std::string target = "/o/oauth2/v2/auth" + good_query;
        const auto start = target.find(key + "=");
        const auto end = target.find('&', start);
        return target.replace(start, end - start, key + "=" + value);
    };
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
        if (response.status != 302) continue;
        const std::string location = response.headers.at("location");
        EXPECT_TRUE(location.starts_with(kRedirect + "?")) << location;
        EXPECT_EQ(test::query_param(location, "error").value_or(""), c.error) << c.target;
    }
    // The IPv6 loopback is a loopback redirect too.
    const auto v6 = raw_get(ds.auth_port(), with("redirect_uri", percent_encode("http://[::1]:5555/")));
    EXPECT_EQ(v6.status, 302);
    EXPECT_TRUE(v6.headers.at("location").starts_with("http://[::1]:5555/?code=")) << v6.headers.at("location");
}

std::string post_form(const std::string& form) {
    return "POST /o/oauth2/v2/auth/choose HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

std::string request_id(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex(R"re(name="request" value="([^"]+)")re")) ? m[1].str() : "";
}

TEST(DevStack, LetsTheUserPickADemoAccountOrCancel) {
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

    const std::string id2 = request_id(raw_get(ds.auth_port(), target).body);
    const auto cancelled = raw_exchange(ds.auth_port(), post_form("request=" + id2 + "&deny=1"));
    ASSERT_EQ(cancelled.status, 302);
    EXPECT_EQ(cancelled.headers.at("location"), kRedirect + "?error=access_denied");
}

TEST(DevStack, UpdateHostServesFilesInsideItsFolderOnly) {
    test::TempDir tmp;
    namespace fs = std::filesystem;
    const fs::path dir = tmp.path() / "served";
    fs::create_directories(dir / "launcher");
    std::ofstream(dir / "launcher" / "portable-latest.json") << R"({"version":"9.9.9"})";
    std::ofstream(dir / "launcher" / "TARNIK.app.tar.gz") << std::string("\x1f\x8b\x08\x00", 4);
    std::ofstream(tmp.path() / "secret.txt") << "outside";
    fs::create_symlink(dir / "launcher" / "portable-latest.json", dir / "inside-link.json");
    fs::create_symlink(tmp.path() / "secret.txt", dir / "outside-link.txt");
    fs::create_directory_symlink(tmp.path(), dir / "outside-dir");

    DevStack ds({"--update-dir", dir.string()});
    ASSERT_TRUE(ds.ready()) << ds.error();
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
    auto second = spawn_piped(
        SidecarCommand{TARNIK_DEVSTACK,
                       {"--auth-port", std::to_string(first.auth_port()), "--update-port", "0", "--exit-with-stdin"}});
    ASSERT_TRUE(second) << second.error();
    std::optional<int> status;
    std::string stderr_text;
    while (!status) {
        bool timed_out = false;
        auto event = second->events->receive_for(std::chrono::seconds(20), timed_out);
        if (!event) break;
        if (const auto* t = std::get_if<Terminated>(&*event)) status = t->code;
        if (const auto* e = std::get_if<StderrChunk>(&*event)) stderr_text += e->bytes;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stderr_text, "tarnik-devstack: cannot listen on 127.0.0.1:" + std::to_string(first.auth_port()) +
                               " (is it in use?)\n");
}

}  // namespace
}  // namespace tarnik
