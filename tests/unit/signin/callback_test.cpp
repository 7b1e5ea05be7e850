/*
 * Checks how a browser's redirect target is taken apart and how the one-request loopback listener
 * behind it behaves. The table tests call the parsing functions directly. The listener tests build
 * a Served, which binds a port, starts serving and passes the listener's report into a channel. A
 * test then plays the browser over a plain socket, reads the answer and asks Served for the code
 * or the whole callback. Asking takes the report out of the channel, so a second request for it
 * finds nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <memory>
#include <string>

#include "signin/callback_listener.hpp"
#include "signin/done_page.hpp"
#include "support/channel.hpp"
#include "test_support.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using test::connect_loopback;
using test::parse_response;
using test::read_all;
using test::send_text;

// An absent code and an empty one both come back as "", so a caller cannot tell them apart. A
// value that cannot be decoded to valid UTF-8 is handed back as it was sent, not dropped.
TEST(CallbackCode, TakesTheFirstCodePieceOfTheQuery) {
    const struct {
        std::string target, code;
    } cases[] = {
        {"/?code=abc&scope=email", "abc"},
        {"/?state=s&code=xyz&authuser=0", "xyz"},
        {"/?code=first&code=second", "first"},
        {"/?Code=abc", ""},              // keys are case-sensitive
        {"/?code&code=later", "later"},  // a bare "code" is skipped
        {"/?code=", ""},                 // present but empty
        {"/?error=access_denied", ""},   // the provider's error is not looked at
        {"/", ""},
        {"/callback", ""},
        {"/?", ""},
        {"/?code=4%2F0AbC", "4/0AbC"},
        {"/?code=a+b", "a+b"},  // "+" is not a blank here
        {"/?code=a=b", "a=b"},  // split at the first "=" only
        {"/?code=%E4%B8%AD", "\xE4\xB8\xAD"},
        {"/?code=%FF%FE", "%FF%FE"},  // not UTF-8 once decoded: the raw value
        {"/?code=%zz1", "%zz1"},
        {"/?code=abc?x", "abc"},  // the query ends at the next "?"
        {"/?x?code=abc", ""},
        {"http://127.0.0.1:5555/?code=abs", "abs"},
    };
    for (const auto& c : cases) EXPECT_EQ(callback_code(c.target), c.code) << c.target;
}

// The key must match as a whole. In the third row error_description stands before error, and a
// search by prefix would return "x" where "a b" is expected.
TEST(CallbackParam, ReadsTheProvidersErrorAsTheCodeIsRead) {
    const struct {
        std::string target, error;
    } cases[] = {
        {"/?error=access_denied", "access_denied"},
        {"/?state=s&error=invalid_scope&error_description=Some%20scopes", "invalid_scope"},
        {"/?error_description=x&error=a%20b", "a b"},
        {"/?Error=access_denied", ""},
        {"/?error", ""},
        {"/?code=abc", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(callback_param(c.target, "error"), c.error) << c.target;
}

// For an absolute target the scheme, host and port are dropped, and an empty rest becomes "/". A
// target that merely begins with two slashes is not taken for a host: "//?code=x" gives "//".
TEST(TargetPath, IsWhatComesBeforeTheQuery) {
    const struct {
        std::string target, path;
    } cases[] = {
        {"/?code=x", "/"},
        {"/", "/"},
        {"/favicon.ico", "/favicon.ico"},
        {"/callback?code=x", "/callback"},
        {"*", "*"},
        {"http://127.0.0.1:5555/?code=x", "/"},
        {"http://127.0.0.1:5555", "/"},
        {"http://[::1]:5555/favicon.ico", "/favicon.ico"},
        {"//?code=x", "//"},
    };
    for (const auto& c : cases) EXPECT_EQ(target_path(c.target), c.path) << c.target;
}

// A listener serving on its own thread, and what it hands over when it is done.
struct Served {
    std::uint16_t port = 0;
    // The listener's one report: what the browser came back with, or nullopt without a browser.
    std::shared_ptr<Channel<std::optional<Callback>>> reports = std::make_shared<Channel<std::optional<Callback>>>();
    // Declared last, so it is destroyed before the other members. It is optional so that a test
    // can destroy it early, which ends the listener.
    std::optional<ListenerStop> stop;

    // A constructor cannot use the ASSERT macros, because they return from the function, so a
    // failed start throws and the test fails with the error's text.
    explicit Served(const std::string& host = "127.0.0.1") {
        auto listener = CallbackListener::bind(host);
        if (!listener) throw std::runtime_error(listener.error().text);
        // The port has to be read here, since the listener is moved away in the next statement.
        port = listener->port().value();
        // The handler holds its own share of the channel, so a late report still has somewhere to
        // go after Served is gone. Closing right after the report lets a second receive end at
        // once, without running into its timeout.
        auto s = std::move(*listener).serve_one([reports = reports](std::optional<Callback> c) {
            reports->send(std::move(c));
            reports->close();
        });
        if (!s) throw std::runtime_error(s.error().text);
        stop.emplace(std::move(*s));
    }

    // The code the browser came back with; nullopt when the listener ended without one.
    std::optional<std::string> code(std::chrono::milliseconds wait = 10s) {
        auto c = callback(wait);
        if (!c) return std::nullopt;
        return c->code;
    }

    // Three endings give nullopt here: the wait ran out, the channel was closed with nothing left
    // in it, or the listener reported that no browser came. A test that must tell them apart reads
    // the channel itself.
    std::optional<Callback> callback(std::chrono::milliseconds wait = 10s) {
        bool timed_out = false;
        auto report = reports->receive_for(wait, timed_out);
        if (!report) return std::nullopt;
        return *report;
    }
};

// Each extra header must bring its own line end, because the last "\r\n" here is the blank line
// that finishes the headers.
std::string get_request(const std::string& target, const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

TEST(CallbackListener, BindsAnOsChosenLoopbackPort) {
    auto listener = CallbackListener::bind();
    ASSERT_TRUE(listener) << listener.error();
    const auto port = listener->port();
    ASSERT_TRUE(port) << port.error();
    EXPECT_NE(*port, 0);
}

TEST(CallbackListener, ServesTheBrowserBehindASilentPreconnection) {
    Served served;
    // Browsers may open a connection ahead of need and send nothing on it. A listener that handled
    // its connections strictly in turn would wait on this one and never reach the real request.
    const int silent = connect_loopback(served.port);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(50ms);  // the listener has accepted the silent one by now

    const int browser = connect_loopback(served.port);
    ASSERT_GE(browser, 0);
    // Two conversions are checked with one request: "4%2F0Ab" must be handed over as "4/0Ab", and
    // the language list must lead to the Korean page.
    ASSERT_TRUE(send_text(browser, get_request("/?code=4%2F0Ab&scope=email", "Accept-Language: ko-KR,ko;q=0.9\r\n")));
    const auto response = parse_response(read_all(browser));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.body, oauth_done_page("ko"));
    EXPECT_EQ(served.code(), "4/0Ab");

    // The spare connection is let go once the request has been served.
    EXPECT_EQ(read_all(silent), "");
    ::close(silent);
    ::close(browser);
}

TEST(CallbackListener, ServesTheFirstRequestToArriveWholeNotTheFirstStarted) {
    Served served;
    const int slow = connect_loopback(served.port);
    ASSERT_TRUE(send_text(slow, "GET /?code=slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // headers not finished
    const int fast = connect_loopback(served.port);
    ASSERT_TRUE(send_text(fast, get_request("/?code=fast")));
    EXPECT_EQ(parse_response(read_all(fast)).status, 200);
    EXPECT_EQ(served.code(), "fast");
    // The result is not checked, because the listener may already have closed this connection and
    // the send may fail.
    send_text(slow, "\r\n");
    EXPECT_EQ(read_all(slow), "");  // closed unanswered: only one request is served
    ::close(slow);
    ::close(fast);
}

TEST(CallbackListener, ServesARequestSentInPiecesOnceItIsComplete) {
    Served served;
    const int browser = connect_loopback(served.port);
    const std::string request =
        "POST /?code=posted HTTP/1.1\r\nHost: 127.0.0.1\r\naccept-LANGUAGE:  ja \r\nContent-Length: 5\r\n\r\nhello";
    // The request has 95 bytes, 90 of them up to the blank line. The thirteenth piece covers
    // offsets 84 to 90, so after it the headers are complete but just one body byte has arrived,
    // and there must still be no answer.
    for (std::size_t i = 0; i < request.size(); i += 7) {
        ASSERT_TRUE(send_text(browser, request.substr(i, 7)));
        std::this_thread::sleep_for(2ms);
        // The last piece is left out of the check, since the answer may come as soon as it is
        // sent. The poll does not wait, and it would also notice a connection closed too early.
        if (i + 7 < request.size()) {
            pollfd p{browser, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 0), 0) << "answered before the request was complete";
        }
    }
    const auto response = parse_response(read_all(browser));
    EXPECT_EQ(response.status, 200);
    // The Japanese page shows that the header was found despite its odd capitals and that the
    // blanks around its value were ignored.
    EXPECT_EQ(response.body, oauth_done_page("ja"));
    EXPECT_EQ(served.code(), "posted");
    ::close(browser);
}

TEST(CallbackListener, RefusesMalformedAndOversizedRequestsAndKeepsWaiting) {
    Served served;
    // The last row sends no body at all: it is refused on the announced length, which together
    // with the headers exceeds the limit. Several rows carry a code, and none of them may be
    // handed over.
    const struct {
        std::string request;
        int status;
    } refused[] = {
        {"HELLO\r\n\r\n", 400},
        {"GET /?code=x\r\n\r\n", 400},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"GET /?code=x  HTTP/1.1\r\n\r\n", 400},
        {"GET /?code=x HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"GET /?code=x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET /?code=x HTTP/1.1\r\nX: " + std::string(kMaxRequestBytes, 'a') + "\r\n\r\n", 431},
        {"POST /?code=x HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBytes) + "\r\n\r\n", 431},
    };
    for (const auto& r : refused) {
        const int fd = connect_loopback(served.port);
        // The send is not checked, because the listener may refuse an oversized request and close
        // before it has taken in the whole of it.
        send_text(fd, r.request);
        EXPECT_EQ(parse_response(read_all(fd)).status, r.status) << r.request.substr(0, 60);
        ::close(fd);
    }
    const int browser = connect_loopback(served.port);
    ASSERT_TRUE(send_text(browser, get_request("/?code=good")));
    EXPECT_EQ(parse_response(read_all(browser)).status, 200);
    EXPECT_EQ(served.code(), "good");
    ::close(browser);
}

TEST(CallbackListener, ARedirectWithoutACodeGetsTheNotCompletedPageAndHandsOverTheProvidersError) {
    const struct {
        std::string target, accept_language;
        // The code and then the error. Both are handed over when both are present, as in the last
        // row, but the code alone decides which page the browser gets.
        Callback callback;
    } cases[] = {
        {"/?error=access_denied", "", {"", "access_denied"}},
        {"/?error=invalid_scope&error_description=Some%20scopes", "ko-KR,ko;q=0.9", {"", "invalid_scope"}},
        {"/?code=", "ja", {"", ""}},
        {"/", "zh-TW", {"", ""}},
        {"/?code=4%2F0Ab&error=ignored", "ja", {"4/0Ab", "ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A listener serves one redirect and then closes, so each row needs a new one.
        Served served;
        const int browser = connect_loopback(served.port);
        ASSERT_TRUE(send_text(browser, get_request(c.target, "Accept-Language: " + c.accept_language + "\r\n")));
        const auto response = parse_response(read_all(browser));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.callback.code.empty() ? oauth_not_completed_page(c.accept_language)
                                                         : oauth_done_page(c.accept_language));
        EXPECT_EQ(served.callback(), c.callback);
        ::close(browser);
    }
}

TEST(CallbackListener, AnswersOtherPathsWith404AndKeepsWaitingForTheRedirect) {
    Served served;
    // The path decides, not the query: "/callback?code=wrong" carries a code and is still turned
    // away.
    for (const std::string stray : {"/favicon.ico", "/callback?code=wrong", "/robots.txt", "*"}) {
        const auto response = test::raw_get(served.port, stray);
        EXPECT_EQ(response.status, 404) << stray;
        EXPECT_EQ(response.body, "") << stray;
    }
    const auto head = test::raw_exchange(served.port, "HEAD /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(head.status, 404);
    // The wait is short because a passing run spends the whole of it. The nullopt alone would not
    // show that the listener still runs; the redirect below does.
    EXPECT_EQ(served.code(50ms), std::nullopt) << "a stray request ended the wait";

    const auto redirect = test::raw_get(served.port, "/?code=real");
    EXPECT_EQ(redirect.status, 200);
    EXPECT_EQ(redirect.body, oauth_done_page(""));
    EXPECT_EQ(served.code(), "real");
}

TEST(CallbackListener, StoppingItReleasesItsPortBeforeReturning) {
    Served served;
    const int silent = connect_loopback(served.port);  // a spare connection is closed with it
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(served.stop->stop_and_wait());
    // There is no pause or retry before this connection attempt, so the port must already be
    // closed when stop_and_wait returns.
    EXPECT_LT(connect_loopback(served.port), 0) << "the port is still open after the stop";
    EXPECT_EQ(served.callback(), std::nullopt);
    ::close(silent);
}

TEST(CallbackListener, ListensOnIpv6LoopbackWhenAskedTo) {
    {
        // The probe merely finds out whether "::1" can be bound. Its block ends before Served
        // binds a listener of its own, and GTEST_SKIP leaves the test.
        const auto probe = CallbackListener::bind("::1");
        if (!probe) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error();
    }
    Served served("::1");
    const int fd = testing::cloexec_socket(AF_INET6, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(served.port);
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(send_text(fd, "GET /?code=v6 HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
    EXPECT_EQ(parse_response(read_all(fd)).status, 200);
    EXPECT_EQ(served.code(), "v6");
    ::close(fd);
    EXPECT_LT(connect_loopback(served.port), 0) << "an IPv6 listener must not take IPv4 connections";
}

TEST(CallbackListener, TheBrowserHasItsPageBeforeTheCodeIsHandedOver) {
    Served served;
    const int browser = connect_loopback(served.port);
    ASSERT_TRUE(send_text(browser, get_request("/?code=c")));
    // The code must be received before anything is read from the socket, as this order is what the
    // test is about.
    ASSERT_EQ(served.code(), "c");
    // Without waiting: the whole answer is already in our receive buffer.
    ::fcntl(browser, F_SETFL, ::fcntl(browser, F_GETFL) | O_NONBLOCK);
    std::string raw;
    char buf[8192];
    // With the socket non-blocking, recv returns -1 as soon as nothing is waiting. A page still on
    // its way would therefore be cut short and fail the comparison.
    for (ssize_t n; (n = ::recv(browser, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(parse_response(raw).body, oauth_done_page(""));
    ::close(browser);
}

TEST(CallbackListener, HandsOverOneCodeAndCloses) {
    Served served;
    const int browser = connect_loopback(served.port);
    send_text(browser, get_request("/?code=once"));
    read_all(browser);
    ::close(browser);
    EXPECT_EQ(served.code(), "once");
    // Starts as true so that the check below proves that receive_for set it to false: the channel
    // was closed and the wait did not run out.
    bool timed_out = true;
    EXPECT_EQ(served.reports->receive_for(5s, timed_out), std::nullopt);
    EXPECT_FALSE(timed_out);
    EXPECT_LT(connect_loopback(served.port), 0) << "the port is still open after the one request";
}

TEST(CallbackListener, ClosesWhenTheAttemptGivesUpBeforeTheBrowserCame) {
    Served served;
    served.stop.reset();
    bool timed_out = true;
    const auto report = served.reports->receive_for(5s, timed_out);
    EXPECT_FALSE(timed_out) << "the listener should report that it ended";
    // The report has two layers. The outer one must be filled, because the listener did report,
    // while the inner one is empty, because no browser came.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, std::nullopt) << "it ended without a browser";
    EXPECT_LT(connect_loopback(served.port), 0);
}

#if defined(__linux__)
// Neither the engine nor the browser may inherit the listener's sockets.
TEST(CallbackListener, AllItsSocketsAreCloseOnExec) {
    Served served;
    const int silent = connect_loopback(served.port);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(100ms);
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The folder also lists files and pipes, and an entry can vanish between listing and
        // reading, so whatever is not a readable socket link is passed over.
        if (ec || !target.starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd;
    }
    // Without a lower bound the test would pass even if the loop had found no socket to check.
    EXPECT_GE(sockets, 3);  // the listening socket, its accepted connection and our client
    ::close(silent);
}
#endif

}  // namespace
}  // namespace tarnik
