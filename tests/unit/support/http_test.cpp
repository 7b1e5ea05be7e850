// The HTTP client against real loopback servers, one of them speaking TLS with a certificate
// made for the test. The same cases hold for each platform's backend.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "portable_fd.hpp"
#include "support/http.hpp"
#include "test_certificate.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files the client can trust.
struct TestCertificate {
    fs::path dir;
    fs::path cert_file;
    fs::path key_file;

    TestCertificate() {
        std::string tmpl = (fs::temp_directory_path() / "tarnik-http-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        cert_file = dir / "cert.pem";
        key_file = dir / "key.pem";
        testing::write_self_signed_certificate(cert_file, key_file);
    }
    ~TestCertificate() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// An HTTP/1.1 server on 127.0.0.1, plain or over TLS, that answers each request with the raw
// response `answer(target)` gives and keeps the head of each request it was sent.
class Server {
public:
    Server(const TestCertificate* tls, std::function<std::string(const std::string&)> answer)
        : answer_(std::move(answer)) {
        if (tls != nullptr) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_file(ctx_, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("cannot load the test certificate");
        }
        fd_ = testing::cloexec_socket(AF_INET, SOCK_STREAM);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    std::string url(const std::string& path) const {
        return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }
    std::vector<std::string> heads() const {
        const std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = testing::cloexec_accept(fd_);
            if (conn < 0) continue;
            timeval tv{5, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = nullptr;
            if (ctx_ != nullptr) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, conn);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(conn);
                    continue;
                }
            }
            const auto read = [&](char* buf, int size) {
                return ssl != nullptr ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(conn, buf, size, 0));
            };
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = read(buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // The body too, however it was written: a server that closes with some of it unread
            // resets the connection, and the client may lose the answer.
            if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
                std::string lower = head.substr(0, end);
                std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
                if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
                    const std::size_t length = std::stoul(lower.substr(at + 17));
                    while (head.size() < end + 4 + length) {
                        const int n = read(buf, sizeof buf);
                        if (n <= 0) break;
                        head.append(buf, static_cast<std::size_t>(n));
                    }
                }
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                {
                    const std::lock_guard lock(mutex_);
                    heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
                }
                ++requests_;
                const auto sp1 = head.find(' ');
                const std::string out = answer_(head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1));
                if (ssl != nullptr)
                    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                else
                    (void)::send(conn, out.data(), out.size(), testing::kSendNoSignal);
            }
            if (ssl != nullptr) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ::close(conn);
        }
    }

    std::function<std::string(const std::string&)> answer_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// Whether a request's head carries the header `name` (matched in any case).
bool has_header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string wanted = "\r\n" + name + ":";
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(wanted) != std::string::npos;
}

std::string redirect_to(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpRedirects, ARequestMadeOverHttpsNeverFollowsARedirectToPlainHttp) {
    const TestCertificate cert;
    const struct {
        const char* name;
        bool from_tls;
        bool to_tls;
        bool followed;
    } cases[] = {
        {"https to http", true, false, false},
        {"https to https", true, true, true},
        {"http to http (the local stand-ins)", false, false, true},
        {"http to https", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server target(c.to_tls ? &cert : nullptr, [](const std::string&) { return ok("arrived"); });
        Server origin(c.from_tls ? &cert : nullptr,
                      [&](const std::string&) { return redirect_to(target.url("/end")); });
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            HttpRequest request;
            request.method = method;
            request.url = origin.url("/start");
            if (request.method == "POST") request.body = R"({"code":"c","code_verifier":"v"})";
            request.ca_file = cert.cert_file.string();
            request.total_timeout = std::chrono::seconds(20);
            const auto before = target.requests();
            const auto response = http_send(request);
            if (c.followed) {
                ASSERT_TRUE(response) << response.error();
                EXPECT_EQ(response->body, "arrived");
                EXPECT_EQ(target.requests(), before + 1);
            } else {
                ASSERT_FALSE(response);
                EXPECT_EQ(response.error(), "error following redirect for url (" + request.url + ")");
                EXPECT_EQ(target.requests(), before) << "the plain http target was contacted";
            }
        }
    }
}

// A bearer token or a cookie is for the server the request was made to: a redirect elsewhere (another
// host, port or scheme) does not carry it on, while the request's other headers go along.
TEST(HttpRedirects, TheRequestsCredentialsNeverFollowARedirectToAnotherOrigin) {
    Server elsewhere(nullptr, [](const std::string&) { return ok("arrived"); });
    const struct {
        const char* name;
        std::string location;
        bool same_origin;
    } cases[] = {
        {"to the same server", "/end", true},
        {"to another port", elsewhere.url("/end"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server origin(nullptr, [&](const std::string& target) {
            return target == "/start" ? redirect_to(c.location) : ok("arrived");
        });
        HttpRequest request;
        request.url = origin.url("/start");
        request.headers = {{"Authorization", "Bearer t0ken"}, {"Cookie", "session=s3cret"}, {"X-Client", "tarnik"}};
        request.total_timeout = std::chrono::seconds(20);
        const auto before = elsewhere.heads().size();
        const auto response = http_send(request);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, "arrived");
        const auto heads = c.same_origin ? origin.heads() : elsewhere.heads();
        ASSERT_EQ(heads.size(), c.same_origin ? 2u : before + 1);
        const std::string& followed = heads.back();
        EXPECT_TRUE(followed.starts_with("GET /end ")) << followed;
        EXPECT_EQ(has_header(followed, "Authorization"), c.same_origin) << followed;
        EXPECT_EQ(has_header(followed, "Cookie"), c.same_origin) << followed;
        EXPECT_TRUE(has_header(followed, "X-Client")) << followed;
    }
}

TEST(HttpBuilder, AUrlTheClientCannotUseIsRefusedBeforeAnythingIsSent) {
    Server server(nullptr, [](const std::string&) { return ok("answer"); });
    const std::string at = "127.0.0.1:" + server.url("").substr(server.url("").rfind(':') + 1);
    const std::string urls[] = {
        "ftp://" + at + "/x", "gopher://" + at + "/x", "", "http://" + at + "/a b", "http://" + at + "/a\nb",
    };
    for (const auto& url : urls) {
        HttpRequest request;
        request.url = url;
        request.total_timeout = std::chrono::seconds(20);
        const auto response = http_send(request);
        EXPECT_EQ(response ? "sent" : response.error(), "builder error for url (" + url + ")");
    }
    EXPECT_EQ(server.requests(), 0);
}

TEST(HttpTrust, AServerWhoseCertificateIsNotTrustedIsRefusedBeforeAnythingIsSent) {
    const TestCertificate cert;
    const TestCertificate stranger;  // another self-signed certificate for the same address
    const struct {
        const char* name;
        std::string ca_file;
        bool trusted;
    } cases[] = {
        {"its own certificate is trusted", cert.cert_file.string(), true},
        {"the system's roots do not know it", "", false},
        {"trusting another certificate", stranger.cert_file.string(), false},
    };
    for (const auto& c : cases) {
        // A server of its own for each case: a TLS session once established with a server is
        // resumed by later connections to it, whose roots then do not come into it again.
        Server server(&cert, [](const std::string&) { return ok("secret"); });
        HttpRequest request;
        request.method = "POST";
        request.url = server.url("/api");
        request.body = R"({"code":"c"})";
        request.ca_file = c.ca_file;
        request.total_timeout = std::chrono::seconds(20);
        const int before = server.requests();
        const auto response = http_send(request);
        if (c.trusted) {
            ASSERT_TRUE(response) << c.name << ": " << response.error().logged();
            EXPECT_EQ(response->body, "secret") << c.name;
            EXPECT_EQ(server.requests(), before + 1) << c.name;
        } else {
            ASSERT_FALSE(response) << c.name;
            EXPECT_EQ(response.error(), "error sending request for url (" + request.url + ")") << c.name;
            EXPECT_EQ(server.requests(), before) << c.name << ": the request reached an untrusted server";
        }
    }
}

TEST(HttpBodyLimit, ABodyOverTheLimitIsRefusedWithTheCallersTextAnnouncedOrNot) {
    const std::string body(1000, 'b');
    const struct {
        const char* name;
        bool announce;
        std::uint64_t limit;
        bool taken;
    } cases[] = {
        {"announced, at the limit", true, 1000, true},
        {"announced, one over", true, 999, false},
        {"not announced, at the limit", false, 1000, true},
        {"not announced, one over", false, 999, false},
    };
    for (const auto& c : cases) {
        Server server(nullptr, [&](const std::string&) {
            return c.announce ? ok(body) : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        });
        for (const bool streamed : {false, true}) {
            HttpRequest request;
            request.url = server.url("/big");
            request.total_timeout = std::chrono::seconds(20);
            request.body_limit = c.limit;
            request.body_limit_error = "the answer is too large";
            std::string sunk;
            if (streamed)
                request.body_sink = [&](std::string_view piece) {
                    sunk.append(piece);
                    return Status{};
                };
            const auto response = http_send(request);
            if (c.taken) {
                ASSERT_TRUE(response) << c.name << ": " << response.error().logged();
                EXPECT_EQ(streamed ? sunk : response->body, body) << c.name;
                EXPECT_EQ(response->body.empty(), streamed) << c.name << ": a streamed body is not kept";
            } else {
                ASSERT_FALSE(response) << c.name;
                EXPECT_EQ(response.error(), "the answer is too large") << c.name;
                EXPECT_LE(sunk.size(), c.limit) << c.name;
            }
        }
    }
}

TEST(HttpBodySink, ASinkThatFailsEndsTheExchangeWithItsOwnText) {
    Server server(nullptr, [](const std::string&) { return ok(std::string(100000, 'x')); });
    HttpRequest request;
    request.url = server.url("/a");
    request.total_timeout = std::chrono::seconds(20);
    int pieces = 0;
    request.body_sink = [&](std::string_view) -> Status {
        ++pieces;
        return fail("No space left on device (os error 28)");
    };
    const auto response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "No space left on device (os error 28)");
    EXPECT_EQ(pieces, 1) << "nothing more is read once the sink failed";
}

// The caller judges the final answer by its head before it takes a byte of the body: a range
// request learns whether its range was honoured before it writes anything.
TEST(HttpHead, OnHeadSeesOnlyTheFinalResponsesHeadOnceBeforeAnyOfItsBody) {
    Server server(nullptr, [](const std::string& target) -> std::string {
        if (target == "/start")
            return "HTTP/1.1 302 Found\r\nLocation: /part\r\nX-Hop: 1\r\nContent-Length: 5\r\n"
                   "Connection: close\r\n\r\nmoved";
        return "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
               "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nETag:  \"v1\" \r\n"
               "X-Twice: a\r\nx-twice: b\r\nContent-Length: 5\r\nConnection: close\r\n\r\n56789";
    });
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "kept");
        HttpRequest request;
        request.url = server.url("/start");
        request.total_timeout = std::chrono::seconds(20);
        std::string sunk;
        std::string seen;  // body bytes seen by the watchers
        std::vector<HttpHead> heads;
        std::vector<std::size_t> body_at_head;  // body bytes already handed on when the head came
        request.on_head = [&](const HttpHead& head) -> Status {
            heads.push_back(head);
            body_at_head.push_back(sunk.size() + seen.size());
            return {};
        };
        if (streamed)
            request.body_sink = [&](std::string_view piece) {
                sunk.append(piece);
                return Status{};
            };
        request.on_body = [&](std::string_view piece) { seen.append(piece); };
        const auto response = http_send(request);
        ASSERT_TRUE(response) << response.error();
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(body_at_head[0], 0u);
        EXPECT_EQ(seen, "56789");
        const HttpHead& head = heads[0];
        EXPECT_EQ(head.status, 206);
        EXPECT_EQ(head.header("content-range"), "bytes 5-9/10");
        EXPECT_EQ(head.header("ETAG"), "\"v1\"");
        EXPECT_EQ(head.header("X-Twice"), "a, b");
        EXPECT_EQ(head.header("X-Hop"), std::nullopt) << "a redirect's field";
        EXPECT_EQ(head.header("X-Interim"), std::nullopt) << "an interim answer's field";
        EXPECT_EQ(response->status, 206);
        EXPECT_EQ(response->headers, head.headers);
        EXPECT_EQ(response->header("Content-Range"), "bytes 5-9/10");
#if defined(TARNIK_HTTP_FIELDS_AS_SENT)
        // libsoup 2.4 passes the fields in the order sent, each name spelled as it first met it;
        // libsoup 3 and the system's library on macOS keep them in tables of their own.
        const HttpFields sent = {
            {"content-range", "bytes 5-9/10"}, {"etag", "\"v1\""},     {"x-twice", "a"}, {"x-twice", "b"},
            {"content-length", "5"},           {"connection", "close"}};
        HttpFields got = response->headers;
        for (auto& field : got)
            std::ranges::transform(field.first, field.first.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(got, sent);
#endif
    }
}

TEST(HttpHead, AFailureOfOnHeadEndsTheExchangeWithItBeforeAnyBody) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"a body", ok(std::string(100000, 'x'))},
        {"no body", "HTTP/1.1 204 No Content\r\nX-Mark: m\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(nullptr, [&](const std::string&) { return c.answer; });
        for (const bool refuse : {false, true}) {
            SCOPED_TRACE(refuse ? "refused" : "taken");
            HttpRequest request;
            request.url = server.url("/a");
            request.total_timeout = std::chrono::seconds(20);
            int heads = 0;
            std::uint64_t sunk = 0;
            request.on_head = [&](const HttpHead&) -> Status {
                ++heads;
                if (refuse) return fail("the answer is not the one asked for");
                return {};
            };
            request.body_sink = [&](std::string_view piece) {
                sunk += piece.size();
                return Status{};
            };
            const auto response = http_send(request);
            EXPECT_EQ(heads, 1);
            if (refuse) {
                ASSERT_FALSE(response);
                EXPECT_EQ(response.error(), "the answer is not the one asked for");
                EXPECT_EQ(sunk, 0u);
            } else {
                ASSERT_TRUE(response) << response.error();
                EXPECT_EQ(sunk, c.answer.ends_with("\r\n\r\n") ? 0u : 100000u);
            }
        }
    }
}

}  // namespace
}  // namespace tarnik
