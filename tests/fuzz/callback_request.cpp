// Whatever connects to the sign-in listener on the loopback interface: the input is sent as the
// whole of one connection to a real CallbackListener, which reads the request head with its own
// parser, answers and hands over what a redirect carried.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "signin/callback_listener.hpp"
#include "support/channel.hpp"

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket itself is set not to raise SIGPIPE (SO_NOSIGPIPE)
#endif

using namespace tarnik;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
#if defined(SOCK_CLOEXEC)
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    }
#endif
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends everything, then reads the answer until the listener closes the connection.
std::string exchange(int fd, std::string_view request) {
    // libFuzzer's timer signal interrupts blocking calls now and then.
    while (!request.empty()) {
        const ssize_t n = ::send(fd, request.data(), request.size(), kSendFlags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the listener may refuse a request before it has all of it
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 10'000);
        if (ready < 0 && errno == EINTR) continue;
        FUZZ_CHECK(ready == 1);  // the listener never leaves a finished peer hanging
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    // A reset instead of a slow close, so that a long run does not use up the loopback ports.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    return answer;
}

// The target of the request line, as the listener reads it (empty lines before it are allowed).
std::string_view request_target(std::string_view request) {
    while (!request.empty() && (request.front() == '\r' || request.front() == '\n')) request.remove_prefix(1);
    const std::string_view line = request.substr(0, request.find('\n'));
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {};
    const auto sp2 = line.find(' ', sp1 + 1);
    return line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request = fuzz::as_text(data, size);

    auto listener = CallbackListener::bind();
    FUZZ_CHECK(listener.has_value());
    const std::uint16_t port = listener->port().value();
    auto reports = std::make_shared<Channel<std::optional<Callback>>>();
    auto stop = std::move(*listener).serve_one([reports](std::optional<Callback> c) { reports->send(std::move(c)); });
    FUZZ_CHECK(stop.has_value());
    auto stopper = std::make_unique<ListenerStop>(std::move(*stop));

    const int fd = connect_to(port);
    FUZZ_CHECK(fd >= 0);
    const std::string answer = exchange(fd, request);
    stopper.reset();  // the attempt is over: a listener still waiting closes

    bool timed_out = false;
    const std::optional<std::optional<Callback>> report = reports->receive_for(10s, timed_out);
    FUZZ_CHECK(!timed_out && report.has_value());
    const std::optional<Callback>& callback = *report;
    // The page is served exactly when the redirect was taken, and only then is it handed over.
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 OK\r\n") == callback.has_value());
    if (callback) {
        const std::string_view target = request_target(request);
        FUZZ_CHECK(target_path(target) == kRedirectPath);
        FUZZ_CHECK(callback->code == callback_code(target));
        FUZZ_CHECK(callback->error == callback_param(target, "error"));
    } else {
        FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 400 ") || answer.starts_with("HTTP/1.1 404 ") ||
                   answer.starts_with("HTTP/1.1 431 "));
    }
    return 0;
}
