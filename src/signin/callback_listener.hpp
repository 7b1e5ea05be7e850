#pragma once
// The one-shot HTTP listener on the loopback interface that the browser is redirected to.
//
// It serves exactly one request, whatever its method and path: the first request that arrives
// complete on any connection. Connections that stay silent (browsers open spare connections
// ahead of time) or trickle their bytes do not hold it up, and nothing unbounded is buffered.
// The request is answered with oauth_done_page before its code is handed over, so the browser
// always has its page by the time the attempt moves on.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/channel.hpp"
#include "support/result.hpp"

namespace tarnik {

// The authorisation code in a request target: the first "code=" piece of the query (the
// second "?"-separated piece of the target), percent-decoded ("+" stays "+"); the raw value
// when the decoded bytes are not UTF-8; "" when there is none.
std::string callback_code(std::string_view request_target);

// The limits that keep the listener small whatever connects to it.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;  // request line, headers and body
inline constexpr std::size_t kMaxConnections = 32;           // the oldest gives way beyond this

// Tells a listener thread that its attempt is over. Dropping it closes a listener that has
// not served its request yet; one that has already served is unaffected.
class ListenerStop {
public:
    explicit ListenerStop(int wake_fd) : wake_fd_(wake_fd) {}
    ListenerStop(ListenerStop&& other) noexcept : wake_fd_(other.wake_fd_) { other.wake_fd_ = -1; }
    ListenerStop& operator=(ListenerStop&&) = delete;
    ~ListenerStop();

private:
    int wake_fd_;
};

class CallbackListener {
public:
    // Binds a listening socket to host:port, by default "127.0.0.1:0" (the system picks the
    // port). The error is the system's text.
    static Result<CallbackListener> bind(std::string_view host = "127.0.0.1", std::string_view port = "0");

    CallbackListener(CallbackListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    CallbackListener& operator=(CallbackListener&&) = delete;
    ~CallbackListener();

    // The bound port; "loopback 주소 실패" when the socket is not bound to an IP address.
    Result<std::uint16_t> port() const;

    // Moves the listener onto a thread of its own that serves one request and then sends its
    // code ("" when it had none) on `codes` and closes it. If the listener fails before that,
    // `codes` is closed without a value. Nothing joins the thread. The error is the runtime's
    // text when no thread can be started.
    Result<ListenerStop> serve_one(std::shared_ptr<Channel<std::string>> codes) &&;

private:
    explicit CallbackListener(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace tarnik
