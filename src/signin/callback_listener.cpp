/*
 * Listens on a given numeric address for the browser's redirect at the end of a sign-in and passes
 * on the code or error it carries. bind() opens the socket, port() tells which port it got, and
 * serve_one() hands the socket to a detached thread that polls it together with a wake pipe. That
 * thread answers requests until one is for the redirect path, closes its sockets and then calls
 * `done`. The ListenerStop given back holds the pipe's writing end: closing it makes the thread
 * give up, and a shared ListenerClosed tells when the port is free.
 */
#include "signin/callback_listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "signin/done_page.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/percent.hpp"
#include "support/posix/io.hpp"
#include "support/posix/pipe.hpp"
#include "support/posix/socket.hpp"
#include "support/utf8.hpp"

namespace tarnik {

namespace {

// How long an answer waits for a browser that takes none of it.
constexpr std::chrono::seconds kAnswerStall{10};

// Sends a whole answer; once it is out, our side is done and the peer sees its end at once.
void send_answer(int fd, std::string_view bytes) {
    // Only the writing side is shut; the descriptor stays open until serve() removes the
    // connection or returns.
    if (send_all(fd, bytes, kAnswerStall)) ::shutdown(fd, SHUT_WR);
}

// ---- HTTP request reading ----

struct Request {
    std::string target;
    std::string accept_language;
};

// `incomplete` asks for more bytes; each of the others ends the connection after one answer.
enum class Parse { incomplete, complete, bad, too_large };

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, so a request without a method and a header line that starts with
// its colon are both refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds only A to Z, whatever the locale, which is enough for header names that is_token() has let
// through.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads one request from the start of `buf`. The body, when Content-Length announces one, is
// waited for so that the answer never races bytes the peer is still sending.
Parse parse_request(std::string_view buf, Request& out) {
    // Each call parses the buffer from its start again, so no parser state has to be kept between
    // reads.
    std::size_t pos = 0;
    // A few empty lines before the request line are tolerated, as HTTP allows.
    while (pos < buf.size() && (buf[pos] == '\r' || buf[pos] == '\n')) ++pos;

    std::vector<std::string_view> lines;
    std::optional<std::size_t> head_end;
    while (true) {
        // For "GET / HTTP/1.1\r\n\r\n" the first newline is at 15, which leaves a line of 14
        // characters and pos = 16; the next, at 17, ends an empty line, so head_end is 18. A bare
        // \n ends a line too.
        const std::size_t nl = buf.find('\n', pos);
        if (nl == std::string_view::npos) break;
        std::string_view line = buf.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        if (line.empty()) {
            head_end = pos;
            break;
        }
        lines.push_back(line);
    }
    // At the size limit serve() can read no more, so a head still without its empty line would
    // never be finished.
    if (!head_end) return buf.size() >= kMaxRequestBytes ? Parse::too_large : Parse::incomplete;
    if (lines.empty()) return Parse::bad;

    // Request line: method SP target SP version.
    const std::string_view request_line = lines.front();
    const std::size_t sp1 = request_line.find(' ');
    // Without a first space sp2 becomes npos as well, so the check below covers both cases; it
    // also refuses a third space.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return Parse::bad;
    const std::string_view method = request_line.substr(0, sp1);
    // In "GET /?code=a HTTP/1.1" the spaces are at 3 and 12, so the target is the 12 - 3 - 1 = 8
    // characters "/?code=a".
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return Parse::bad;
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return Parse::bad;
    // HTTP/1.0 and 1.1 only: nothing else can follow a plain-HTTP redirect here.
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return Parse::bad;

    std::optional<std::string_view> accept_language;
    std::optional<std::size_t> content_length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        // The token check also refuses a space before the colon and a folded line that begins with
        // a blank.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return Parse::bad;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (!accept_language && iequals(name, "accept-language")) accept_language = value;
        if (iequals(name, "content-length")) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return Parse::bad;
            // At most nine digits reach stoul, so neither it nor the sum with head_end below can
            // overflow. Leading zeros count as digits here.
            if (value.size() > 9) return Parse::too_large;
            const std::size_t n = std::stoul(std::string(value));
            // A repeated length passes only when the numbers agree: "5" and "05" do, "5" and "6"
            // do not.
            if (content_length && *content_length != n) return Parse::bad;
            content_length = n;
        }
    }
    const std::size_t body = content_length.value_or(0);
    // Refused before any waiting, since the buffer cannot grow past the limit. With an 18-byte
    // head made 37 bytes long by "Content-Length: 5", the request is complete at 42 bytes.
    if (*head_end + body > kMaxRequestBytes) return Parse::too_large;
    if (buf.size() < *head_end + body) return Parse::incomplete;
    // Copied, because the views point into the connection's buffer, which is gone once the
    // connection is. `out` is written only for a complete request.
    out.target = std::string(target);
    out.accept_language = std::string(accept_language.value_or(std::string_view()));
    return Parse::complete;
}

std::string page_response(const std::string& page) {
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    // The length is in bytes, as size() gives it, not in characters; a page with non-ASCII text
    // would otherwise be cut short.
    response += std::to_string(page.size());
    response += "\r\nConnection: close\r\n\r\n";
    response += page;
    return response;
}

// The explicit zero length tells the browser that no body follows.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// ---- The listener thread ----

struct Connection {
    Fd fd;
    std::string buf;
};

// Errors that concern one incoming connection, not the listener, so accepting can go on. On Linux,
// accept also reports network errors already pending on the new socket.
bool transient_accept_error(int e) {
    switch (e) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
#if defined(__linux__)
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
#endif
            return true;
        default:
            return false;
    }
}

// The process or the system is out of descriptors or memory; closing a connection of ours may
// help.
bool resource_accept_error(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Serves the first complete request for the redirect path on any connection. Returns what it
// carried, or nullopt when the listener failed or the attempt gave up on it.
std::optional<Callback> serve(Fd listener, Fd wake) {
    // Oldest first, so that pop_front() drops the connection that has been open longest.
    std::deque<Connection> conns;
    std::vector<pollfd> fds;
    while (true) {
        fds.clear();
        fds.push_back({wake.get(), POLLIN, 0});
        fds.push_back({listener.get(), POLLIN, 0});
        for (const auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
        // No timeout: without traffic, only the wake pipe ends this wait.
        const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // Closing the writing end shows up as a hang-up, which poll reports without being asked,
        // so any event counts here, not just POLLIN.
        if (fds[0].revents != 0) return std::nullopt;  // the attempt is over

        // Reads first: the descriptors in `fds` line up with `conns` only until accepting
        // adds to it or closing removes from it.
        std::vector<std::size_t> finished;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            // Entries 0 and 1 are the wake pipe and the listener, so connection i is at i + 2.
            if (fds[i + 2].revents == 0) continue;
            Connection& c = conns[i];
            char chunk[8192];
            // Never zero here: a buffer that has reached the limit gets a final answer in the same
            // round. A zero-length recv would return 0 and look like a peer that has closed.
            const std::size_t room = kMaxRequestBytes - c.buf.size();
            const ssize_t n = ::recv(c.fd.get(), chunk, std::min(room, sizeof chunk), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) {
                finished.push_back(i);  // the peer went away (or failed) before finishing a request
                continue;
            }
            c.buf.append(chunk, static_cast<std::size_t>(n));
            Request request;
            switch (parse_request(c.buf, request)) {
                case Parse::incomplete:
                    if (c.buf.size() >= kMaxRequestBytes) {
                        send_answer(c.fd.get(), kTooLarge);
                        finished.push_back(i);
                    }
                    break;
                case Parse::bad:
                    send_answer(c.fd.get(), kBadRequest);
                    finished.push_back(i);
                    break;
                case Parse::too_large:
                    send_answer(c.fd.get(), kTooLarge);
                    finished.push_back(i);
                    break;
                case Parse::complete: {
                    // Only the redirect ends the wait: the browser's own requests (its icon) and
                    // anything else that finds the port are turned away.
                    if (target_path(request.target) != kRedirectPath) {
                        send_answer(c.fd.get(), kNotFound);
                        finished.push_back(i);
                        break;
                    }
                    // A redirect with neither parameter still ends the wait, with both values
                    // empty; that differs from the nullopt of a listener that gave up.
                    Callback callback{callback_code(request.target), callback_param(request.target, "error")};
                    // The browser gets its page before the outcome moves on, and the page says
                    // what happened: without a code the sign-in did not complete.
                    send_answer(c.fd.get(),
                                page_response(callback.code.empty() ? oauth_not_completed_page(request.accept_language)
                                                                    : oauth_done_page(request.accept_language)));
                    return callback;
                }
            }
        }
        // Erased from the back so that the remaining indexes stay right: with 1 and 3 finished,
        // removing 1 first would move 3 to 2.
        for (auto it = finished.rbegin(); it != finished.rend(); ++it)
            conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(*it));

        if (fds[1].revents != 0) {
            while (true) {
                // Takes every waiting connection, until accept reports EAGAIN. This needs a
                // non-blocking listener; a blocking one would hang here and miss the wake pipe.
                Fd fd = cloexec_accept(listener.get(), true);
                if (fd.valid()) {
                    // Spare connections that never speak must not crowd out the browser's.
                    if (conns.size() >= kMaxConnections) conns.pop_front();
                    conns.push_back(Connection{std::move(fd), {}});
                    continue;
                }
                const int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) break;
                if (transient_accept_error(e)) continue;
                // Gives up the oldest connection and polls again; the waiting one is still queued,
                // so the listener is tried again next round. With no connection to give up, the
                // attempt ends.
                if (resource_accept_error(e) && !conns.empty()) {
                    conns.pop_front();
                    break;
                }
                return std::nullopt;
            }
        }
    }
}

}  // namespace

// Shared by the listener thread and its ListenerStop through a shared_ptr, so either may go first.
struct ListenerClosed {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;

    void set() {
        {
            std::lock_guard<std::mutex> g(m);
            // Set under the lock, so that a waiter cannot miss the notification between checking
            // the flag and going to sleep.
            closed = true;
        }
        cv.notify_all();
    }
};

std::string callback_code(std::string_view request_target) { return callback_param(request_target, "code"); }

std::string_view target_path(std::string_view request_target) {
    // The query goes first, so a "://" inside a parameter is not taken for a scheme. Without a "?"
    // the whole target is kept.
    std::string_view path = request_target.substr(0, request_target.find('?'));
    // Absolute form ("http://127.0.0.1:5555/"): the path starts at the first "/" after the host.
    if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos && path.front() != '/') {
        const std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    return path;
}

// Returns the first parameter whose undecoded name equals `key`. A missing parameter and one with
// an empty value both give an empty string.
std::string callback_param(std::string_view request_target, std::string_view key) {
    const std::size_t q = request_target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = request_target.substr(q + 1);
    // A second "?" ends the query: "/?code=a?x=1" gives "a" for `code`.
    query = query.substr(0, query.find('?'));
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
            const std::string_view raw = piece.substr(eq + 1);
            std::string decoded = percent_decode(raw);
            // A value that does not decode to valid UTF-8 is returned as it was sent, so the
            // result is not lost.
            if (is_valid_utf8(decoded)) return decoded;
            return std::string(raw);
        }
        if (amp == std::string_view::npos) return {};
        // Drops the piece and its "&": in "a=1&code=x" amp is 3, and removing 4 characters leaves
        // "code=x".
        query.remove_prefix(amp + 1);
    }
}

// Ends the listening as well, without waiting for it, so the owner must keep this object for as
// long as a redirect is expected.
ListenerStop::~ListenerStop() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// False means the port may still be taken when `limit` runs out, for instance because the thread
// is busy sending an answer and looks at the pipe only in its next poll.
bool ListenerStop::stop_and_wait(std::chrono::milliseconds limit) {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // Keeps a second call or the destructor from closing a number the system may have given to
    // another file by then.
    wake_fd_ = -1;
    if (!closed_) return true;
    std::unique_lock<std::mutex> g(closed_->m);
    return closed_->cv.wait_for(g, limit, [&] { return closed_->closed; });
}

CallbackListener::~CallbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

Result<CallbackListener> CallbackListener::bind(std::string_view host, std::string_view port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only, so that no name lookup can delay the sign-in or lead to another
    // address.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    // Copied because getaddrinfo needs terminated strings, which a string_view does not promise.
    const std::string host_text(host), port_text(port);
    const int gai = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    if (gai != 0) return fail(gai == EAI_SYSTEM ? last_os_error() : std::string(::gai_strerror(gai)));
    std::string error = os_error_text(EADDRNOTAVAIL);
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        Fd fd = cloexec_socket(ai->ai_family, SOCK_STREAM, true);
        // The first address that can be bound and listened on wins; if none can, the caller gets
        // the error of the last one tried.
        if (fd.get() < 0 || ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 64) != 0) {
            error = last_os_error();
            continue;
        }
        ::freeaddrinfo(found);
        return CallbackListener(fd.release());
    }
    ::freeaddrinfo(found);
    return fail(error);
}

// Needed when bind() was given port "0", for which the system picks a free port. The address holds
// it in network byte order, hence ntohs.
Result<std::uint16_t> CallbackListener::port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("loopback 주소 실패");
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return fail("loopback 주소 실패");
}

Result<ListenerStop> CallbackListener::serve_one(std::function<void(std::optional<Callback>)> done) && {
    auto wake = cloexec_pipe();
    if (!wake) return fail(wake.error());
    Fd wake_read = std::move(wake->read_end);
    auto closed = std::make_shared<ListenerClosed>();
    // Made before the thread starts, so that an early return closes the writing end too.
    ListenerStop stop(wake->write_end.release(), closed);
    Fd listener(fd_);
    fd_ = -1;  // from here on the thread owns the socket (or, if it cannot start, nobody)
    try {
        std::thread([listener = std::move(listener), wake = std::move(wake_read), closed,
                     done = std::move(done)]() mutable {
            // serve() owns the sockets and closes them as it returns: the port is free before
            // anyone hears how the attempt went.
            std::optional<Callback> callback = serve(std::move(listener), std::move(wake));
            closed->set();
            // Runs on the detached thread, possibly after stop_and_wait() has returned true, so
            // whatever `done` uses must still be alive then. It gets nullopt when the attempt was
            // stopped or the listener failed.
            done(std::move(callback));
        }).detach();
    } catch (const std::system_error& e) {
        // `done` is not called in this case; the returned error is the only notice.
        return fail(e.what());
    }
    return stop;
}

}  // namespace tarnik
