/*
 * Makes the decisions of an HTTP exchange that need no network: which proxy entry to use, where a
 * redirect may lead, when an exchange has stalled, how much body to accept, and which certificates
 * a PEM text holds. A transport hands BodyReceiver the final head, then the announced length, then
 * each piece, and finally moves the head and body out. The first failure is kept, and every later
 * head, start or take returns it again, so nothing more reaches the caller's callbacks. StallWatch
 * runs beside this on times the transport passes in; it reads no clock itself.
 */
#include "support/http_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include "support/base64.hpp"

namespace tarnik {

namespace {

std::string lowercase(std::string_view text) {
    std::string lower(text);
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f can
    // be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// How a proxy of this (lower-case) scheme is named to the client, or null for one it cannot use.
const char* client_proxy_scheme(const std::string& scheme) {
    if (scheme == "http") return "http";
    // A network that reaches out only through its proxy often cannot resolve outside names
    // either; SOCKS 5 leaves them to the proxy. A bare socks:// is to be tried as version 5.
    if (scheme == "socks5" || scheme == "socks") return "socks5";
    if (scheme == "socks4") return "socks4";
    if (scheme == "socks4a") return "socks4a";
    return nullptr;
}

}  // namespace

std::optional<std::string> http_header(const HttpFields& fields, std::string_view name) {
    const std::string wanted = lowercase(name);
    // Stays empty until a field matches, so a field sent with an empty value gives "" and not
    // none. For example, "Accept: a" and "ACCEPT: b" give "a, b".
    std::optional<std::string> value;
    for (const auto& [field, text] : fields) {
        if (lowercase(field) != wanted) continue;
        const std::string_view trimmed = trim_blanks(text);
        if (value)
            value->append(", ").append(trimmed);
        else
            value.emplace(trimmed);
    }
    return value;
}

ProxyRoute proxy_route(const std::vector<std::string>& answer) {
    for (const auto& entry : answer) {
        const auto sep = entry.find("://");
        if (sep == std::string::npos) continue;
        const std::string scheme = lowercase(std::string_view(entry).substr(0, sep));
        const std::string_view rest = std::string_view(entry).substr(sep + 3);
        if (scheme == "direct") return {ProxyRoute::Kind::direct, {}};
        const char* client_scheme = client_proxy_scheme(scheme);
        if (client_scheme == nullptr || rest.empty()) continue;
        return {ProxyRoute::Kind::proxy, std::string(client_scheme) + "://" + std::string(rest)};
    }
    return {};
}

namespace http_rules {

std::string builder_error(std::string_view url) { return "builder error for url (" + std::string(url) + ")"; }
std::string send_error(std::string_view url) { return "error sending request for url (" + std::string(url) + ")"; }
std::string redirect_error(std::string_view url) {
    return "error following redirect for url (" + std::string(url) + ")";
}
std::string decode_error(std::string_view url) {
    return "error decoding response body for url (" + std::string(url) + ")";
}

std::string url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (const char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    return lowercase(scheme);
}

bool is_https(std::string_view url) { return url_scheme(url) == "https"; }

bool has_usable_scheme(std::string_view url) {
    const std::string scheme = url_scheme(url);
    return scheme == "http" || scheme == "https";
}

bool has_blank_or_control(std::string_view url) {
    // Without the cast, the bytes of UTF-8 characters would be negative where char is signed, and
    // would count as controls.
    return std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

namespace {
// The spans redirect_schemes returns point into these arrays, so they must outlive every call.
constexpr std::array<std::string_view, 1> kSecureOnly{"https"};
constexpr std::array<std::string_view, 2> kEither{"http", "https"};
}  // namespace

std::span<const std::string_view> redirect_schemes(std::string_view url) {
    if (is_https(url)) return kSecureOnly;
    return kEither;
}

// `followed` counts the redirects already taken: with a limit of 10, 9 still allows the tenth and
// 10 refuses. `target` must be absolute, since a relative one has no scheme and is refused.
bool may_follow_redirect(std::string_view url, std::string_view target, int followed) {
    if (followed < 0 || followed >= kMaxRedirects) return false;
    const auto allowed = redirect_schemes(url);
    return std::ranges::find(allowed, url_scheme(target)) != allowed.end();
}

StallWatch::StallWatch(std::optional<std::chrono::milliseconds> limit, Clock::time_point start)
    : limit_(limit), last_(start) {}

void StallWatch::moved(Clock::time_point now) { last_ = now; }

// Reaching the limit exactly counts as stalled, in step with deadline(): with a limit of 30 s and
// the last byte at 5 s, both give 35 s. Without a limit it is never stalled.
bool StallWatch::stalled(Clock::time_point now) const { return limit_ && now - last_ >= *limit_; }

std::optional<StallWatch::Clock::time_point> StallWatch::deadline() const {
    if (!limit_) return std::nullopt;
    return last_ + *limit_;
}

BodyReceiver::BodyReceiver(const HttpRequest& request) : request_(request) {}

Status BodyReceiver::head(HttpHead head) {
    if (failure_) return fail(*failure_);
    // Stored before the caller judges it, because on_head is given this copy and take_head later
    // moves it out.
    head_ = std::move(head);
    has_head_ = true;
    if (!request_.on_head) return {};
    try {
        if (auto judged = request_.on_head(head_); !judged) return end(std::move(judged.error()));
    } catch (const std::exception&) {
        return end(decode_error(request_.url));
    }
    return {};
}

HttpHead BodyReceiver::take_head() { return std::move(head_); }

// Keeps the failure and also returns it, so that a transport which still delivers a piece
// afterwards gets the same answer.
Status BodyReceiver::end(Failure failure) {
    failure_ = std::move(failure);
    return fail(*failure_);
}

// A length the machine cannot reserve is not an error here: the body then grows as it comes,
// and the caller finds out if it cannot.
Status BodyReceiver::start(std::optional<std::uint64_t> announced) {
    if (failure_) return fail(*failure_);
    started_ = true;
    announced_ = announced;
    if (!announced) return {};
    // Refuses before a byte is taken; a length equal to the limit is accepted.
    if (request_.body_limit && *announced > *request_.body_limit) return end(request_.body_limit_error);
    // With a sink nothing is stored, so no room is needed. The max_size check also keeps the cast
    // below from cutting the length short where size_t is narrower than 64 bits.
    if (request_.body_sink || *announced == 0 || *announced >= body_.max_size()) return {};
    try {
        body_.reserve(static_cast<std::size_t>(*announced));
    } catch (const std::exception&) {}
    return {};
}

Status BodyReceiver::take(std::string_view piece) {
    if (failure_) return fail(*failure_);
    // A transport that skipped start gets one here with no announced length, so on_progress
    // reports no total.
    if (!started_)
        if (auto started = start(std::nullopt); !started) return started;
    // Subtracting cannot wrap, because received_ never passes the limit, whereas adding the
    // piece's size to it could. With a limit of 100 and 90 received, a piece of 10 is taken and
    // one of 11 is refused whole.
    if (request_.body_limit && piece.size() > *request_.body_limit - received_) return end(request_.body_limit_error);
    received_ += piece.size();
    // No exception may unwind through the library delivering the body.
    try {
        if (request_.body_sink) {
            if (auto taken = request_.body_sink(piece); !taken) return end(std::move(taken.error()));
        } else {
            body_.append(piece);
        }
        if (request_.on_body) request_.on_body(piece);
        if (request_.on_progress) request_.on_progress(received_, announced_);
    } catch (const std::exception&) {
        // Running out of memory while appending also ends up here, as a body that did not arrive
        // whole.
        return end(decode_error(request_.url));
    }
    return {};
}

// Moves the body out, so call it once, after the last piece.
std::string BodyReceiver::take_body() { return std::move(body_); }

namespace {

std::string_view trimmed(std::string_view line) {
    // Unlike trim_blanks this also drops '\r', so a file with CRLF line ends still matches the
    // marker lines.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace

// Gives the decoded bytes of each certificate block in file order, without parsing them. Text and
// other kinds of block outside are skipped, so input without a certificate gives an empty list,
// not a failure. One bad block fails the whole file.
Result<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<std::vector<std::uint8_t>> certificates;
    std::optional<std::string> base64;  // inside a block: its content so far
    while (!pem.empty()) {
        const auto newline = pem.find('\n');
        const std::string_view line = trimmed(pem.substr(0, newline));
        // The last line may lack a newline; the rest is then consumed, which ends the loop.
        pem.remove_prefix(newline == std::string_view::npos ? pem.size() : newline + 1);
        if (!base64) {
            if (line == kBegin) base64.emplace();
            continue;
        }
        if (line == kEnd) {
            auto der = base64_decode_strict(*base64);
            if (!der || der->empty()) return fail("a certificate in the file is not Base64");
            certificates.push_back(std::move(*der));
            base64.reset();
            continue;
        }
        // Any other marker inside a block, such as a second BEGIN, means the END line is absent.
        if (line.starts_with("-----")) return fail("a certificate in the file does not end");
        for (const char c : line)
            if (c != ' ' && c != '\t') base64->push_back(c);
    }
    if (base64) return fail("a certificate in the file does not end");
    return certificates;
}

}  // namespace http_rules

}  // namespace tarnik
