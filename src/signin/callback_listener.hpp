#pragma once
// The one-shot HTTP listener on the loopback interface that the browser is redirected to.
//
// It serves exactly one redirect: the first request for the redirect path ("/", whatever its
// method) that arrives complete on any connection. A complete request for any other path (the
// browser's /favicon.ico, a probe) is answered with 404 and the listener keeps waiting.
// Connections that stay silent (browsers open spare connections ahead of time) or trickle their
// bytes do not hold it up, and nothing unbounded is buffered. The redirect is answered with its
// page (oauth_done_page when it carries a code, oauth_not_completed_page otherwise) before what
// it carried is handed over, so the browser always has its page by the time the attempt moves on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

// The path the browser is redirected to.
inline constexpr std::string_view kRedirectPath = "/";

// The value of the first `key=` piece of a request target's query (the second "?"-separated
// piece of the target), percent-decoded ("+" stays "+"); the raw value when the decoded bytes are
// not UTF-8; "" when there is none. A bare `key` without "=" is skipped.
std::string callback_param(std::string_view request_target, std::string_view key);

// The authorisation code in a request target: callback_param for "code".
std::string callback_code(std::string_view request_target);

// The path of a request target: what comes before its query, without the scheme and host of an
// absolute-form target.
std::string_view target_path(std::string_view request_target);

// What the browser came back with.
struct Callback {
    std::string code;   // "" when it carried none
    std::string error;  // the provider's "error" ("" when none), e.g. "access_denied"
    bool operator==(const Callback&) const = default;
};

// The limits that keep the listener small whatever connects to it.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;  // request line, headers and body
inline constexpr std::size_t kMaxConnections = 32;          // the oldest gives way beyond this

// Set by a listener thread once its sockets are closed.
struct ListenerClosed;

// Tells a listener thread that its attempt is over. Dropping it closes a listener that has
// not served its request yet; one that has already served is unaffected.
class ListenerStop {
public:
    ListenerStop(int wake_fd, std::shared_ptr<ListenerClosed> closed) : wake_fd_(wake_fd), closed_(std::move(closed)) {}
    ListenerStop(ListenerStop&& other) noexcept : wake_fd_(other.wake_fd_), closed_(std::move(other.closed_)) {
        other.wake_fd_ = -1;
    }
    ListenerStop& operator=(ListenerStop&&) = delete;
    ~ListenerStop();

    // Stops the listener and waits (at most `limit`) until its port is released, so that a new
    // attempt, or anything else, can have it at once. True when it was released in time.
    bool stop_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    int wake_fd_;
    std::shared_ptr<ListenerClosed> closed_;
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

    // Moves the listener onto a thread of its own that serves one redirect, closes its sockets
    // and then calls `done` once with what the browser came back with, or with nullopt when the
    // listener failed or was stopped first. Nothing joins the thread. The error is the runtime's
    // text when no thread can be started (`done` is not called then).
    Result<ListenerStop> serve_one(std::function<void(std::optional<Callback>)> done) &&;

private:
    explicit CallbackListener(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace tarnik
