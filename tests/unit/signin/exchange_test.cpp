#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "signin/exchange.hpp"
#include "support/http.hpp"
#include "test_support.hpp"

namespace tarnik {
namespace {

TEST(SignInResultFrom, ResolvesOrComposesTheRejectionText) {
    const struct {
        std::string body;
        Result<Json> expected;
    } cases[] = {
        {R"({"jwt":"t","user":{"name":"Kim","email":"kim@example.com"}})",
         Json{{"email", "kim@example.com"}, {"jwt", "t"}, {"name", "Kim"}}},
        {R"({"jwt":"t"})", Json{{"email", ""}, {"jwt", "t"}, {"name", ""}}},
        {R"({"jwt":"t","user":{"name":7,"email":null},"error":"ignored"})",
         Json{{"email", ""}, {"jwt", "t"}, {"name", ""}}},
        {R"({"jwt":"t","user":"kim"})", Json{{"email", ""}, {"jwt", "t"}, {"name", ""}}},
        {R"({})", fail("로그인 실패")},
        {R"({"jwt":42})", fail("로그인 실패")},
        {R"([1,2])", fail("로그인 실패")},
        {R"("jwt")", fail("로그인 실패")},
        {R"({"error":"세션 발급 실패"})", fail("세션 발급 실패")},
        {R"({"error":"bad","google_error_description":"only a description","google_status":400})", fail("bad")},
        {R"({"error":"bad","google_raw":"raw body"})", fail("bad [0] : raw body")},
        {R"({"error":"bad","google_status":400,"google_error":"invalid_grant"})", fail("bad [400] invalid_grant: ")},
        {R"({"error":"bad","google_status":401,"google_error":"e","google_error_description":"d","google_raw":"r"})",
         fail("bad [401] e:d r")},
        {R"({"google_error":"e","google_status":400.0})", fail("로그인 실패 [0] e: ")},
        {R"({"google_error":"e","google_status":"400"})", fail("로그인 실패 [0] e: ")},
        {R"({"google_error":"e","google_status":-5})", fail("로그인 실패 [-5] e: ")},
        {R"({"google_error":"e","google_status":9223372036854775807})", fail("로그인 실패 [9223372036854775807] e: ")},
        {R"({"google_error":"e","google_status":-9223372036854775808})",
         fail("로그인 실패 [-9223372036854775808] e: ")},
        {R"({"google_error":"e","google_status":9223372036854775808})", fail("로그인 실패 [0] e: ")},
        {R"({"google_error":"e","google_status":18446744073709551616})", fail("로그인 실패 [0] e: ")},
        {R"({"error":5,"google_error":["x"],"google_raw":"r"})", fail("로그인 실패 [0] : r")},
        {"<html>Bad Gateway</html>", fail(http_decode_error())},
        {"", fail(http_decode_error())},
        {R"({"jwt":"t"} trailing)", fail(http_decode_error())},
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in_result_from(c.body), c.expected) << c.body;
}

// A back end that answers exactly one request with a fixed response and keeps what it was sent.
// With `hold_open` it then keeps the connection open, sending nothing more, until the client
// closes it or the back end ends: a back end that stops answering.
class OneShotBackEnd {
public:
    explicit OneShotBackEnd(std::string response, bool hold_open = false) {
        fd_ = test::bound_loopback(port_, 4);
        thread_ = std::thread([this, response = std::move(response), hold_open] {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            conn_ = conn;
            char buf[4096];
            while (true) {
                const auto head = request_.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const auto cl = request_.find("Content-Length: ");
                    const std::size_t body = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
                    if (request_.size() >= head + 4 + body) break;
                }
                const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                request_.append(buf, static_cast<std::size_t>(n));
            }
            test::send_text(conn, response);
            if (hold_open)
                while (::recv(conn, buf, sizeof buf, 0) > 0) {}
        });
    }
    ~OneShotBackEnd() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got its client
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Complete once the answer has been read by the client.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    std::atomic<int> conn_{-1};
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

std::string http_answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ExchangeCode, PostsTheThreeMembersAsJsonAndIgnoresTheHttpStatus) {
    OneShotBackEnd back_end(http_answer("500 Internal Server Error", R"({"jwt":"j.w.t","user":{"email":"e@x"}})"));
    const auto result = exchange_code(back_end.base_url(), "4/0Ab+c", "verifier~", "http://127.0.0.1:4321/");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"email", "e@x"}, {"jwt", "j.w.t"}, {"name", ""}}));

    const std::string& request = back_end.request();
    EXPECT_TRUE(request.starts_with("POST /api/auth/google/desktop HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with(
        "\r\n\r\n{\"code\":\"4/0Ab+c\",\"code_verifier\":\"verifier~\",\"redirect_uri\":\"http://127.0.0.1:4321/\"}"))
        << request;
}

TEST(ExchangeCode, RejectsABodyThatIsNotJsonWithTheDecodeText) {
    OneShotBackEnd back_end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Gateway");
    EXPECT_EQ(exchange_code(back_end.base_url(), "c", "v", "r"), Result<Json>(fail(http_decode_error())));
}

TEST(ExchangeCode, GivesUpOnABackEndThatStopsAnsweringWithTheClientsText) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::string sent;
        std::string text;
    } cases[] = {
        {"takes the request and never answers", "", "error sending request for url ("},
        {"stops half-way through the body",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"jwt\":\"j.w",
         "error decoding response body for url ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotBackEnd back_end(c.sent, /*hold_open=*/true);
        EXPECT_EQ(exchange_code(back_end.base_url(), "c", "v", "r", 300ms),
                  Result<Json>(fail(c.text + back_end.base_url() + "/api/auth/google/desktop)")));
        EXPECT_TRUE(back_end.request().ends_with(R"({"code":"c","code_verifier":"v","redirect_uri":"r"})"));
    }
}

TEST(ExchangeCode, PassesTransportFailuresThroughAsTheClientsText) {
    const test::RefusingPort refusing;
    const std::string base = "http://127.0.0.1:" + std::to_string(refusing.port());
    EXPECT_EQ(exchange_code(base, "c", "v", "r"),
              Result<Json>(fail("error sending request for url (" + base + "/api/auth/google/desktop)")));
}

}  // namespace
}  // namespace tarnik
