#pragma once
// A small HTTP client. Each call builds its own connection state: nothing is shared or cached
// between calls (no cookies, no cache, no stored credentials). TLS certificates are verified.
//
// Linux sends through libsoup (http_soup.cpp), the HTTP library the web view has loaded already;
// macOS through the system's NSURLSession (http_macos.mm). The rules both keep are written once,
// in http_rules.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tarnik {

// Header fields, in the order they were sent, each name as it was spelled.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// The value of the field `name` (matched in any case) among `fields`, without the blanks around
// it. A field sent more than once has its values joined by ", ", as HTTP reads a repeated field.
// None when no such field was sent.
std::optional<std::string> http_header(const HttpFields& fields, std::string_view name);

// The head of the final response: the one whose body the request receives, not a redirect's and
// not an interim (1xx) one's.
struct HttpHead {
    long status = 0;
    HttpFields headers;
    std::optional<std::string> header(std::string_view name) const { return http_header(headers, name); }
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<std::string> body;                           // sent when present
    // Bounds the whole exchange, body included; none means no time-out of our own.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Ends the exchange once nothing has moved for this long: no connection made, no byte sent
    // or received. A peer that accepts and never answers, or stops half-way through the body,
    // is given up on; a slow one that keeps sending is not. None means no such limit.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // Trusted root certificates (a PEM file) in place of the system's; empty means the system's.
    // On Linux a TLS session with a server is resumed by the process's later requests to the same
    // host and port, whose roots then do not come into it again: one server, one set of roots.
    std::string ca_file;
    // Sees each piece of the response body as it arrives (after it was added to the body), so
    // that a large body can be hashed while it is received. Must not throw.
    std::function<void(std::string_view)> on_body;
    // When set, the body is not kept: each piece goes here as it arrives (before `on_body` sees
    // it), and the response's body stays empty. A failure ends the exchange, and the request
    // fails with the sink's own text. Must not throw.
    std::function<Status(std::string_view)> body_sink;
    // The most body bytes the caller will take. A response that announces more, or sends more,
    // ends the exchange at once and the request fails with `body_limit_error`.
    std::optional<std::uint64_t> body_limit;
    Failure body_limit_error;
    // Sees how much of the response body has arrived, after each piece: the bytes so far and the
    // announced length (none when the response announces no length). Must not throw.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
    // Sees the final response's head once, before any of its body reaches `body_sink`, `on_body`
    // or `on_progress` (and, for a response without a body, before the request returns): the
    // caller can judge the answer (a range honoured or not) before it takes a byte. A failure
    // ends the exchange, and the request fails with it. Must not throw.
    std::function<Status(const HttpHead&)> on_head;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // The final response's header fields (on macOS in the system's order, names as it spells them).
    HttpFields headers;
    std::optional<std::string> header(std::string_view name) const { return http_header(headers, name); }
};

// Where a request goes on Linux, as the system's proxy settings (libproxy) have it.
struct ProxyRoute {
    enum class Kind {
        unset,   // the settings said nothing usable: the client reads the environment itself
        direct,  // no proxy
        proxy,
    };
    Kind kind = Kind::unset;
    // For `proxy`: the proxy's URL, its scheme naming the protocol (http, socks4, socks4a,
    // socks5), any user and password in it. Never logged.
    std::string proxy;
};

// The route for one URL from libproxy's answer for it (its proxies, the preferred first): the
// first entry the client can use. "direct://" is no proxy; http:// is an HTTP proxy (CONNECT for
// https); socks5:// and socks:// are SOCKS 5, the proxy resolving the host name; socks4:// and
// socks4a:// are SOCKS 4 and 4a. Any other entry is passed over.
ProxyRoute proxy_route(const std::vector<std::string>& answer);

// Redirects are followed, but a request made over https never follows one to plain http: what
// it carries (a sign-in code, an update archive) must not travel in the clear. A request to a
// plain http URL (the local stand-ins) may be redirected to http or https. At most 10 redirects
// are followed.
//
// Texts of failures, in the forms the page shows:
//   "builder error for url (U)"              the URL cannot be used
//   "error sending request for url (U)"      nothing came back (DNS, connect, TLS, time-out, stall)
//   "error following redirect for url (U)"   a redirect led somewhere the request may not go
//   "error decoding response body for url (U)"  the body did not arrive whole
//
// On Linux each request asks libproxy for its route: the proxy environment variables, the
// desktop's settings (GNOME's), a PAC file. Where libproxy names no proxy, all_proxy and a proxy
// variable written without its scheme still apply, with no_proxy's exceptions. A proxy that
// refuses the connection is a failure to send. The time limits count from the start, the lookup included: a lookup
// still going at a limit ends the request with "error sending request for url (U)". On macOS the system's proxy
// settings and PAC file apply, as for any app.
//
// A redirect that leaves the origin (scheme, host, port) drops the request's credentials
// (Authorization, Cookie). A 303, and a 301 or 302 of a POST, go on as a GET without a body.
Result<HttpResponse> http_send(const HttpRequest& request);

// Starts the HTTP client's one-time set-up (on Linux the proxy settings' readers and libsoup's
// types: a few milliseconds, far more on a busy machine) on a thread of its own, so that the first
// request does not wait for it; a request made before it has finished waits for it to finish.
// Call it once the toolkit has started: on Linux GIO's proxy resolver reads GNOME's settings as
// it starts, and a thread doing that while GTK is still setting up GIO's settings waits for
// GTK's thread, which waits for it (a lock-order fault inside GIO). The system's library on macOS
// needs none: there it does nothing.
void prepare_http_in_background();

// The text for a body that is not the JSON the caller expected.
inline std::string http_decode_error() { return "error decoding response body"; }

}  // namespace tarnik
