// Whole sign-in attempts: the loopback listener, a scripted browser and the local stand-ins.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signin/callback_listener.hpp"
#include "signin/done_page.hpp"
#include "signin/signin.hpp"
#include "support/base64.hpp"
#include "support/http.hpp"
#include "support/os_error.hpp"
#include "support/percent.hpp"
#include "test_support.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;

// Stands in for the system browser: opens the URL it is given the way a browser would (in the
// background, following redirects, with an Accept-Language header) and keeps the page it ends on.
class TestBrowser {
public:
    explicit TestBrowser(std::string accept_language = "", std::string suffix_for_redirect = "")
        : accept_language_(std::move(accept_language)), callback_query_(std::move(suffix_for_redirect)) {}
    ~TestBrowser() {
        if (thread_.joinable()) thread_.join();
    }

    // Makes the browser ask the redirect's host for its icon first, as browsers do.
    void ask_for_icon_first() { icon_first_ = true; }
    int icon_status() {
        if (thread_.joinable()) thread_.join();
        return icon_status_;
    }

    // With a callback query set, the browser skips the authorisation page and goes straight
    // to the redirect URI with that query, as if the provider had sent it there.
    std::function<Status(const std::string&, OpenerFailed)> opener() {
        return [this](const std::string& url, OpenerFailed) -> Status {
            opened_url_ = url;
            const std::string redirect = percent_decode(test::query_param(url, "redirect_uri").value_or(""));
            std::string target = url;
            if (!callback_query_.empty()) target = redirect + callback_query_;
            thread_ = std::thread([this, target, redirect] {
                if (icon_first_) {
                    HttpRequest icon;
                    icon.url = redirect + "favicon.ico";
                    icon.total_timeout = 30s;
                    auto answer = http_send(icon);
                    icon_status_ = answer ? static_cast<int>(answer->status) : -1;
                }
                HttpRequest request;
                request.url = target;
                if (!accept_language_.empty()) request.headers = {{"Accept-Language", accept_language_}};
                request.total_timeout = 30s;
                auto response = http_send(request);
                std::lock_guard<std::mutex> g(mutex_);
                page_ = response ? response->body : "browser error: " + response.error();
            });
            return {};
        };
    }
    std::string page() {
        if (thread_.joinable()) thread_.join();
        return page_;
    }
    const std::string& opened_url() const { return opened_url_; }

private:
    std::string accept_language_, callback_query_, opened_url_, page_;
    bool icon_first_ = false;
    int icon_status_ = 0;
    std::mutex mutex_;
    std::thread thread_;
};

Json jwt_claims(const std::string& jwt) {
    std::string part = jwt.substr(jwt.find('.') + 1);
    part = part.substr(0, part.find('.'));
    for (auto& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (part.size() % 4 != 0) part += '=';
    const auto bytes = base64_decode_strict(part);
    return bytes ? Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false) : Json();
}

// A sign-in against the local stand-in services, through `browser`.
SignInSettings dev_stack_settings(const test::DevStack& ds, TestBrowser& browser) {
    SignInSettings settings;
    settings.google_auth_endpoint = ds.auth_url() + "/o/oauth2/v2/auth";
    settings.google_client_id = "tarnik-dev-client";
    settings.auth_base_url = ds.auth_url();
    settings.callback_wait = 30s;
    settings.open_browser = browser.opener();
    return settings;
}

TEST(GoogleLogin, SignsInThroughTheBrowserAndTheBackEnd) {
    test::DevStack ds({"--auto-account", "haneul.kim@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    TestBrowser browser("ko-KR,ko;q=0.9,en;q=0.8");
    SignInSettings settings = dev_stack_settings(ds, browser);

    const auto result = google_login_with(settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)["email"], "haneul.kim@example.com");
    EXPECT_EQ((*result)["name"], "김하늘");
    const Json claims = jwt_claims((*result)["jwt"]);
    EXPECT_EQ(claims["email"], "haneul.kim@example.com");
    EXPECT_EQ(to_compact(*result).substr(0, 10), "{\"email\":\"");

    EXPECT_EQ(browser.page(), oauth_done_page("ko"));
    const std::string redirect = percent_decode(test::query_param(browser.opened_url(), "redirect_uri").value_or(""));
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/")) << redirect;
}

TEST(GoogleLogin, TimesOutWhenTheBrowserNeverComesBack) {
    SignInSettings settings;
    settings.google_auth_endpoint = "http://127.0.0.1:1/o/oauth2/v2/auth";
    settings.auth_base_url = "http://127.0.0.1:1";
    settings.callback_wait = 300ms;
    std::chrono::steady_clock::time_point opened;
    settings.open_browser = [&](const std::string&, OpenerFailed) -> Status {
        opened = std::chrono::steady_clock::now();
        return {};
    };
    EXPECT_EQ(google_login_with(settings), Result<Json>(fail("로그인 시간이 초과됐습니다.")));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 300ms);
}

// A port that takes connections (the system completes them) where nobody ever answers; tells
// whether anyone connected.
class SilentPort {
public:
    SilentPort() {
        std::uint16_t port = 0;
        fd_ = test::bound_loopback(port, 4);
        url_ = "http://127.0.0.1:" + std::to_string(port);
    }
    ~SilentPort() { ::close(fd_); }
    const std::string& url() const { return url_; }
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    std::string url_;
};

TEST(GoogleLogin, ACallbackWithoutACodeGetsTheNotCompletedPageAndNothingReachesTheBackEnd) {
    const struct {
        std::string query, failure;
    } cases[] = {
        {"?error=access_denied", "로그인이 완료되지 않았습니다: access_denied"},
        {"?state=x&error=invalid_scope&error_description=Some%20scopes", "로그인이 완료되지 않았습니다: invalid_scope"},
        {"?error=access%5Fdenied", "로그인이 완료되지 않았습니다: access_denied"},
        {"?code=", "인증 코드를 받지 못했습니다."},
        {"?code&state=x", "인증 코드를 받지 못했습니다."},
        {"?", "인증 코드를 받지 못했습니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        SilentPort back_end;
        TestBrowser browser("en", c.query);
        SignInSettings settings;
        settings.auth_base_url = back_end.url();
        settings.callback_wait = 30s;
        settings.open_browser = browser.opener();
        EXPECT_EQ(google_login_with(settings), Result<Json>(fail(c.failure)));
        EXPECT_EQ(browser.page(), oauth_not_completed_page("en"));
        EXPECT_FALSE(back_end.connected()) << "the back end was asked although there was no code";
    }
}

TEST(GoogleLogin, AStrayRequestBeforeTheRedirectDoesNotEndTheAttempt) {
    test::DevStack ds({"--auto-account", "haneul.kim@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    TestBrowser browser("en");
    browser.ask_for_icon_first();
    SignInSettings settings = dev_stack_settings(ds, browser);
    const auto result = google_login_with(settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["email"], "haneul.kim@example.com");
    EXPECT_EQ(browser.icon_status(), 404);
    EXPECT_EQ(browser.page(), oauth_done_page("en"));
}

TEST(GoogleLogin, AnOpenerThatFailsEndsTheAttemptAtOnceAndFreesItsPort) {
    std::string redirect;
    std::thread opener;
    SignInSettings settings;
    settings.auth_base_url = "http://127.0.0.1:1";
    settings.callback_wait = 60s;  // the failure must end the wait, not this
    settings.open_browser = [&](const std::string& url, OpenerFailed on_failure) -> Status {
        redirect = percent_decode(test::query_param(url, "redirect_uri").value_or(""));
        // The opener started, then found no browser, as xdg-open reports it later on.
        opener = std::thread([on_failure] {
            std::this_thread::sleep_for(50ms);
            on_failure(opener_failure_text("xdg-open", 3, 0));
        });
        return {};
    };
    EXPECT_EQ(google_login_with(settings), Result<Json>(fail("브라우저를 열지 못했습니다: xdg-open 종료 코드 3")));
    opener.join();
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    EXPECT_LT(test::connect_loopback(port), 0) << "the listener outlived its attempt";
}

TEST(GoogleLogin, ACancelEndsTheWaitingAttemptAndFreesItsPort) {
    std::promise<std::string> opened;
    SignInSettings settings;
    settings.auth_base_url = "http://127.0.0.1:1";
    settings.callback_wait = 60s;  // the cancel must end the wait, not this
    settings.open_browser = [&](const std::string& url, OpenerFailed) -> Status {
        opened.set_value(percent_decode(test::query_param(url, "redirect_uri").value_or("")));
        return {};
    };
    auto attempt = std::async(std::launch::async, [&] { return google_login_with(settings); });
    const std::string redirect = opened.get_future().get();
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    const int early = test::connect_loopback(port);
    EXPECT_GE(early, 0) << "the listener should be up while the attempt waits";
    if (early >= 0) ::close(early);

    cancel_google_login();
    EXPECT_EQ(attempt.get(), Result<Json>(fail("로그인을 취소했습니다.")));
    EXPECT_LT(test::connect_loopback(port), 0) << "the listener outlived its cancelled attempt";

    // A cancel with no attempt waiting reaches nothing, and the next attempt runs as usual.
    cancel_google_login();
    TestBrowser browser("en", "?error=access_denied");
    settings.open_browser = browser.opener();
    EXPECT_EQ(google_login_with(settings), Result<Json>(fail("로그인이 완료되지 않았습니다: access_denied")));
}

// IPv4 addresses of the documentation ranges that this machine does not have, so that binding
// them fails as binding 127.0.0.1 fails on a machine whose loopback has no IPv4 address.
std::vector<std::string> unbindable_addresses() {
    std::vector<std::string> found;
    for (const std::string a : {"192.0.2.1", "198.51.100.1", "203.0.113.1", "192.0.2.77", "198.51.100.77"})
        if (!CallbackListener::bind(a)) found.push_back(a);
    return found;
}

TEST(GoogleLogin, FallsBackToIpv6LoopbackWithTheMatchingRedirect) {
    {
        auto probe = CallbackListener::bind("::1");
        if (!probe) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error();
    }
    const auto unbindable = unbindable_addresses();
    if (unbindable.empty()) GTEST_SKIP() << "every documentation address is this machine's";
    test::DevStack ds({"--auto-account", "haneul.kim@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    TestBrowser browser("ko");
    SignInSettings settings = dev_stack_settings(ds, browser);
    // An address this machine does not have stands in for an IPv4 loopback that cannot be bound.
    settings.loopback_hosts = {unbindable.front(), "::1"};
    const auto result = google_login_with(settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["email"], "haneul.kim@example.com");
    EXPECT_EQ(browser.page(), oauth_done_page("ko"));
    const std::string redirect = percent_decode(test::query_param(browser.opened_url(), "redirect_uri").value_or(""));
    EXPECT_TRUE(redirect.starts_with("http://[::1]:") && redirect.ends_with("/")) << redirect;
}

TEST(GoogleLogin, ReportsTheFirstAddressesErrorWhenNoLoopbackCanBeBound) {
    const auto unbindable = unbindable_addresses();
    if (unbindable.size() < 2) GTEST_SKIP() << "too few documentation addresses are free here";
    SignInSettings settings;
    settings.callback_wait = 1s;
    settings.loopback_hosts = {unbindable[0], unbindable[1]};
    settings.open_browser = [](const std::string&, OpenerFailed) -> Status {
        ADD_FAILURE() << "no browser may open without a listener";
        return {};
    };
    EXPECT_EQ(google_login_with(settings), Result<Json>(fail(os_error_text(EADDRNOTAVAIL))));
}

TEST(RedirectUri, BracketsAnIpv6Host) {
    EXPECT_EQ(redirect_uri_for(5555), "http://127.0.0.1:5555/");
    EXPECT_EQ(redirect_uri_for(5555, "127.0.0.1"), "http://127.0.0.1:5555/");
    EXPECT_EQ(redirect_uri_for(5555, "::1"), "http://[::1]:5555/");
}

TEST(GoogleLogin, AnAttemptWhoseBackEndNeverAnswersEndsWithTheClientsText) {
    // The back end's port takes connections (the system completes them) and nobody ever reads.
    const SilentPort back_end;
    const std::string& base = back_end.url();

    TestBrowser browser("", "?code=4%2F0Abc");
    SignInSettings settings;
    settings.auth_base_url = base;
    settings.callback_wait = 30s;
    settings.exchange_stall_limit = 300ms;
    settings.open_browser = browser.opener();
    EXPECT_EQ(google_login_with(settings),
              Result<Json>(fail("error sending request for url (" + base + "/api/auth/google/desktop)")));
}

TEST(GoogleLogin, FailsWithTheOpenersErrorText) {
    SignInSettings settings;
    settings.open_browser = [](const std::string&, OpenerFailed) -> Status {
        return fail("No such file or directory (os error 2)");
    };
    EXPECT_EQ(google_login_with(settings), Result<Json>(fail("No such file or directory (os error 2)")));
}

TEST(GoogleLogin, PassesTheBackEndsRejectionThrough) {
    test::DevStack ds({"--auto-account", "haneul.kim@example.com"});
    ASSERT_TRUE(ds.ready()) << ds.error();
    // The browser comes back with a code the back end never issued.
    TestBrowser browser("", "?code=4%2F0forged");
    SignInSettings settings;
    settings.auth_base_url = ds.auth_url();
    settings.callback_wait = 30s;
    settings.open_browser = browser.opener();
    EXPECT_EQ(google_login_with(settings),
              Result<Json>(fail("Google 인증 코드 교환 실패 [400] invalid_grant:Malformed auth code. "
                                "{\"error\":\"invalid_grant\",\"error_description\":\"Malformed auth code.\"}")));
}

}  // namespace
}  // namespace tarnik
