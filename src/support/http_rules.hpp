#pragma once
// What the HTTP client does the same way on every platform, whichever library carries the
// request (libsoup on Linux, NSURLSession on macOS): the texts of its failures, where a redirect
// may lead, how the response body is received, when an exchange has stalled, and which roots a
// certificate file names. Each backend calls these rather than restating them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.hpp"
#include "support/result.hpp"

namespace tarnik::http_rules {

// The texts of a request's failures, for the URL the caller asked for (see http.hpp).
std::string builder_error(std::string_view url);   // "builder error for url (U)"
std::string send_error(std::string_view url);      // "error sending request for url (U)"
std::string redirect_error(std::string_view url);  // "error following redirect for url (U)"
std::string decode_error(std::string_view url);    // "error decoding response body for url (U)"

// The URL's scheme in lower case ("https" for "HTTPS://host/"), or empty when the URL does not
// begin with one (a letter, then letters, digits, "+", "-" or ".", then ":").
std::string url_scheme(std::string_view url);
bool is_https(std::string_view url);
// Whether the client takes a request to this URL at all: only http and https are spoken.
bool has_usable_scheme(std::string_view url);
// A URL with a space or a control character in it cannot be used: the system's libraries would
// send it percent-encoded, as another URL than the one asked for.
bool has_blank_or_control(std::string_view url);

// The most redirects one request follows.
inline constexpr int kMaxRedirects = 10;

// The schemes a redirect may lead to for a request first made to `url`: what a request made over
// https carries (a sign-in code, an update archive) must not travel in the clear, while one made
// to plain http (the local stand-ins) may move to http or https.
std::span<const std::string_view> redirect_schemes(std::string_view url);

// Whether a request first made to `url`, having followed `followed` redirects already, may follow
// one more to `target`.
bool may_follow_redirect(std::string_view url, std::string_view target, int followed);

// Whether an exchange has stalled: nothing has moved (no connection made, no byte sent or
// received) for the request's stall limit. The time is the caller's, so the rule holds for any
// clock a backend watches with. Without a limit nothing ever stalls.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(std::optional<std::chrono::milliseconds> limit, Clock::time_point start);
    // Something moved at `now`.
    void moved(Clock::time_point now);
    bool stalled(Clock::time_point now) const;
    // When the exchange stalls unless something moves before: none without a limit.
    std::optional<Clock::time_point> deadline() const;

private:
    std::optional<std::chrono::milliseconds> limit_;
    Clock::time_point last_;
};

// Receives the final response by the request's rules: its head goes to `on_head` (a failure
// there ends the exchange with that failure), then the body meets the limit (an announced length
// over it ends the exchange before any of the body is read; more bytes than it end it too), the
// sink (the body is then not kept, and a failure of the sink ends the exchange with the sink's
// own text), and the watchers (`on_body`, then `on_progress`, after each piece). No exception
// escapes: a body that cannot be held, or a watcher that throws, ends the exchange as a body that
// did not arrive whole. Once it has ended, every later piece fails the same way and no callback
// sees it.
class BodyReceiver {
public:
    explicit BodyReceiver(const HttpRequest& request);
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;

    // The final response's head is in: kept for the response, and shown to `on_head`. A backend
    // gives it once, before the first piece of the body, or before it returns a response that
    // has none.
    Status head(HttpHead head);
    bool has_head() const { return has_head_; }
    HttpHead take_head();

    // The response's head is in: `announced` is the length it announces, none when it announces
    // none. A kept body reserves that length at once when the machine can, so that it is received
    // into one buffer rather than a chain of ever larger copies.
    Status start(std::optional<std::uint64_t> announced);
    // One piece of the body, as it arrives. A piece before `start` starts an unannounced body.
    Status take(std::string_view piece);

    bool started() const { return started_; }
    std::uint64_t received() const { return received_; }
    // The body kept so far (empty with a sink), moved out.
    std::string take_body();

private:
    Status end(Failure failure);

    const HttpRequest& request_;
    HttpHead head_;
    bool has_head_ = false;
    std::string body_;
    bool started_ = false;
    std::optional<std::uint64_t> announced_;
    std::uint64_t received_ = 0;
    std::optional<Failure> failure_;
};

// The certificates of a PEM file, each as DER: the Base64 between every
// "-----BEGIN CERTIFICATE-----" line and its "-----END CERTIFICATE-----" line, white space in it
// ignored. Text outside those blocks (a bundle's comments) is passed over; a block that does not
// end, or whose content is not Base64, refuses the whole file.
Result<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view pem);

}  // namespace tarnik::http_rules
