// tarnik-devstack: local stand-ins for the services the launcher talks to, so that the whole
// sign-in and update flow runs on one machine without Google or the product's servers.
//
//   auth port    Google's authorisation endpoint (/o/oauth2/v2/auth, with a page to pick a
//                demo account) and the sign-in back end (/api/auth/google/desktop) that
//                checks the PKCE verifier and issues an HS256-signed session token.
//   update port  A read-only static file server for the folder given with --update-dir.
//
// Both listen on 127.0.0.1 only. When both are ready, one line per listener is printed on
// standard output ("auth http://127.0.0.1:PORT", "update http://127.0.0.1:PORT"); the program
// then runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/percent.hpp"

namespace tarnik::devstack {

namespace {

using Clock = std::chrono::steady_clock;

// Like Google's, codes and pending requests are short-lived.
constexpr auto kCodeLifetime = std::chrono::minutes(10);
// Seven days, or 604,800 seconds. make_jwt adds this to the time of issue to get the expiry claim.
constexpr auto kTokenLifetime = std::chrono::hours(24 * 7);

struct Account {
    std::string email;
    std::string name;
};

// Built on the first call and shared from then on. The same list fills the account page and
// decides which accounts a submitted form may name.
const std::vector<Account>& demo_accounts() {
    static const std::vector<Account> accounts = {
        {"haneul.kim@example.com", "김하늘"},
        {"alex.morgan@example.com", "Alex Morgan"},
        {"aoi.sato@example.com", "佐藤 葵"},
    };
    return accounts;
}

// Used for the account given on the command line, which need not be a demo account. An unknown
// address gets the part before the "@" as its display name.
Account account_for(const std::string& email) {
    for (const auto& a : demo_accounts())
        if (a.email == email) return a;
    return {email, email.substr(0, email.find('@'))};
}

// The result is unpadded Base64url, so it is longer than the byte count: 18 bytes give 24
// characters and 32 bytes give 43.
std::string random_token(std::size_t bytes) {
    std::vector<std::uint8_t> buf(bytes);
    // Codes and request ids depend on these bytes being unpredictable, so the program ends here
    // instead of going on with a buffer of zeros.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        std::cerr << "devstack: no random bytes available\n";
        std::abort();
    }
    return base64_url_nopad(buf);
}

// The 32 bytes of the digest become 43 characters. This is also the form of an S256 code
// challenge, so the result can be compared with a stored challenge directly.
std::string sha256_b64url(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return base64_url_nopad(digest);
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// An empty string passes, so the caller has to check the length itself, as authorize does with its
// 43 characters. The cast keeps bytes above 127 from reaching std::isalnum as negative numbers.
bool is_b64url(std::string_view s) {
    for (const char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// A PKCE verifier: 43 to 128 unreserved characters.
bool is_verifier(std::string_view s) {
    if (s.size() < 43 || s.size() > 128) return false;
    for (const char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

// Only the loopback form the desktop client uses: http://127.0.0.1:PORT/
bool is_loopback_redirect(const std::string& uri) {
    // IPv4 or IPv6 loopback, as Google accepts for desktop clients.
    static const std::regex form(R"(http://(?:127\.0\.0\.1|\[::1\]):([1-9][0-9]{0,4})/)");
    std::smatch m;
    // The whole string must match, so an address with a further path or a query is refused; the
    // redirects below rely on that when they append "?". At most five digits reach std::stoul, and
    // the comparison then drops ports such as 70000.
    return std::regex_match(uri, m, form) && std::stoul(m[1].str()) <= 65535;
}

// ---------------------------------------------------------------------------------------------
// Sign-in: authorisation endpoint and back end

struct AuthRequest {
    std::string redirect_uri;
    std::string challenge;
    std::string state;
    std::string scope;
    Clock::time_point created;
};

// Keeps the redirect address and the challenge beside the account because exchange has to check
// that the redeemer presents the same address and the verifier that belongs to that challenge.
struct IssuedCode {
    Account account;
    std::string redirect_uri;
    std::string challenge;
    Clock::time_point created;
};

class AuthService {
public:
    AuthService(std::string client_id, std::optional<std::string> auto_account)
        : client_id_(std::move(client_id)), auto_account_(std::move(auto_account)) {
        // A fresh signing key for every run; tokens from an earlier run are worthless.
        secret_.resize(32);
        if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) std::abort();
    }

    void mount(httplib::Server& server) {
        server.Get("/o/oauth2/v2/auth",
                   [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
        server.Post("/o/oauth2/v2/auth/choose",
                    [this](const httplib::Request& req, httplib::Response& res) { choose(req, res); });
        server.Post("/api/auth/google/desktop",
                    [this](const httplib::Request& req, httplib::Response& res) { exchange(req, res); });
    }

private:
    static void error_page(httplib::Response& res, int status, const std::string& code, const std::string& detail) {
        res.status = status;
        res.set_content(
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign-in error</title></head>"
            "<body style=\"font-family:sans-serif;margin:3em\"><h1>Access blocked</h1><p>Error: <b>" +
                html_escape(code) + "</b></p><p>" + html_escape(detail) + "</p></body></html>",
            "text/html; charset=utf-8");
    }

    // Errors about anything but the client and the redirect go back to the client, as Google does.
    static void redirect_error(httplib::Response& res, const std::string& redirect_uri, const std::string& state,
                               const std::string& error, const std::string& description) {
        // The accepted redirect address ends in "/" and has no query, so "?" can be appended as it
        // stands. The state is sent back where one was given, so that the client can match the
        // answer to its request.
        std::string location = redirect_uri + "?error=" + percent_encode(error);
        if (!description.empty()) location += "&error_description=" + percent_encode(description);
        if (!state.empty()) location += "&state=" + percent_encode(state);
        res.set_redirect(location, 302);
    }

    void redirect_with_code(httplib::Response& res, const AuthRequest& request, const Account& account) {
        // Shaped like Google's codes, slash included, which travels percent-encoded.
        const std::string code = "4/0" + random_token(32);
        {
            std::lock_guard<std::mutex> g(mutex_);
            prune_locked();
            codes_[code] = IssuedCode{account, request.redirect_uri, request.challenge, Clock::now()};
        }
        std::string location = request.redirect_uri + "?";
        if (!request.state.empty()) location += "state=" + percent_encode(request.state) + "&";
        location +=
            "code=" + percent_encode(code) + "&scope=" + percent_encode(request.scope) + "&authuser=0&prompt=consent";
        res.set_redirect(location, 302);
    }

    void authorize(const httplib::Request& req, httplib::Response& res) {
        const auto param = [&](const char* name) {
            return req.has_param(name) ? req.get_param_value(name) : std::string();
        };
        const std::string client_id = param("client_id");
        const std::string redirect_uri = param("redirect_uri");
        if (client_id != client_id_)
            return error_page(res, 401, "invalid_client", "The OAuth client was not found: \"" + client_id + "\".");
        if (!is_loopback_redirect(redirect_uri))
            return error_page(
                res, 400, "redirect_uri_mismatch",
                "redirect_uri must be http://127.0.0.1:PORT/ or http://[::1]:PORT/ for this desktop client.");

        AuthRequest request{redirect_uri, param("code_challenge"), param("state"), param("scope"), Clock::now()};
        if (param("response_type") != "code")
            return redirect_error(res, redirect_uri, request.state, "unsupported_response_type", "");
        std::set<std::string> scopes;
        std::istringstream words(request.scope);
        for (std::string w; words >> w;) scopes.insert(w);
        bool scope_ok = scopes.contains("openid") && scopes.contains("email");
        for (const auto& s : scopes) scope_ok = scope_ok && (s == "openid" || s == "email" || s == "profile");
        if (!scope_ok)
            return redirect_error(res, redirect_uri, request.state, "invalid_scope",
                                  "Some requested scopes were invalid.");
        if (request.challenge.size() != 43 || !is_b64url(request.challenge))
            return redirect_error(res, redirect_uri, request.state, "invalid_request", "Invalid code_challenge.");
        if (param("code_challenge_method") != "S256")
            return redirect_error(res, redirect_uri, request.state, "invalid_request",
                                  "code_challenge_method must be S256.");

        if (auto_account_) return redirect_with_code(res, request, account_for(*auto_account_));

        const std::string id = random_token(18);
        {
            std::lock_guard<std::mutex> g(mutex_);
            prune_locked();
            pending_[id] = request;
        }
        res.set_content(chooser_page(id), "text/html; charset=utf-8");
    }

    // A browser submits only the button that was pressed, together with the hidden request id. The
    // form therefore arrives with either an account or a deny field, without any script on the
    // page.
    static std::string chooser_page(const std::string& id) {
        std::string page =
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Choose an account</title>"
            "<style>body{font-family:system-ui,sans-serif;background:#f1f3f4;display:flex;justify-content:center;"
            "padding-top:8vh;margin:0}main{background:#fff;border-radius:8px;padding:32px 40px;min-width:320px;"
            "box-shadow:0 1px 3px rgba(0,0,0,.2)}h1{font-size:22px;font-weight:400;margin:0 0 4px}"
            "p{color:#5f6368;margin:0 0 20px}button{display:block;width:100%;text-align:left;background:none;"
            "border:0;border-top:1px solid #dadce0;padding:12px 4px;font:inherit;cursor:pointer}"
            "button:hover{background:#f8f9fa}small{display:block;color:#5f6368}"
            ".deny{color:#1a73e8;border-bottom:1px solid #dadce0}</style></head><body><main>"
            "<h1>Choose an account</h1><p>to continue to TARNIK (local stand-in)</p>"
            "<form method=\"post\" action=\"/o/oauth2/v2/auth/choose\">"
            "<input type=\"hidden\" name=\"request\" value=\"" +
            html_escape(id) + "\">";
        for (const auto& a : demo_accounts())
            page += "<button name=\"account\" value=\"" + html_escape(a.email) + "\">" + html_escape(a.name) +
                    "<small>" + html_escape(a.email) + "</small></button>";
        page += "<button class=\"deny\" name=\"deny\" value=\"1\">Cancel</button></form></main></body></html>";
        return page;
    }

    void choose(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.has_param("request") ? req.get_param_value("request") : "";
        AuthRequest request;
        {
            std::lock_guard<std::mutex> g(mutex_);
            prune_locked();
            const auto it = pending_.find(id);
            if (it == pending_.end())
                return error_page(res, 400, "invalid_request",
                                  "This sign-in request is unknown or has expired. Start again from the launcher.");
            request = it->second;
            pending_.erase(it);
        }
        if (req.has_param("deny")) return redirect_error(res, request.redirect_uri, request.state, "access_denied", "");
        const std::string email = req.has_param("account") ? req.get_param_value("account") : "";
        for (const auto& a : demo_accounts())
            if (a.email == email) return redirect_with_code(res, request, a);
        error_page(res, 400, "invalid_request", "Unknown account.");
    }

    // Google's answer to the back end, and the back end's answer around it.
    static void google_failure(httplib::Response& res, const std::string& error, const std::string& description) {
        const Json google{{"error", error}, {"error_description", description}};
        const Json answer{{"error", "Google 인증 코드 교환 실패"},
                          {"google_error", error},
                          {"google_error_description", description},
                          {"google_status", 400},
                          {"google_raw", to_compact(google)}};
        res.status = 401;
        res.set_content(to_compact(answer), "application/json");
    }

    void exchange(const httplib::Request& req, httplib::Response& res) {
        const Json body = Json::parse(req.body, nullptr, false);
        const auto text = [&](const char* name) -> std::optional<std::string> {
            if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
            return body[name].get<std::string>();
        };
        const auto code = text("code"), verifier = text("code_verifier"), redirect_uri = text("redirect_uri");
        if (!code || !verifier || !redirect_uri) {
            res.status = 400;
            res.set_content(to_compact(Json{{"error", "code, code_verifier and redirect_uri are required"}}),
                            "application/json");
            return;
        }
        IssuedCode issued;
        {
            std::lock_guard<std::mutex> g(mutex_);
            prune_locked();
            const auto it = codes_.find(*code);
            if (it == codes_.end()) {
                return google_failure(
                    res, "invalid_grant",
                    redeemed_.contains(*code) ? "Code was already redeemed." : "Malformed auth code.");
            }
            // A code is good for one attempt, whatever that attempt's outcome.
            issued = it->second;
            codes_.erase(it);
            redeemed_[*code] = Clock::now();
        }
        if (*redirect_uri != issued.redirect_uri) return google_failure(res, "redirect_uri_mismatch", "Bad Request");
        if (!is_verifier(*verifier) || sha256_b64url(*verifier) != issued.challenge)
            return google_failure(res, "invalid_grant", "Invalid code verifier.");

        res.set_content(to_compact(Json{{"jwt", make_jwt(issued.account)},
                                        {"user", {{"email", issued.account.email}, {"name", issued.account.name}}}}),
                        "application/json");
    }

    std::string make_jwt(const Account& account) const {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::string sub = sha256_b64url("devstack-user:" + account.email).substr(0, 22);
        const Json header{{"alg", "HS256"}, {"typ", "JWT"}};
        const Json claims{{"iss", "tarnik-devstack"},
                          {"sub", sub},
                          {"email", account.email},
                          {"name", account.name},
                          {"iat", now},
                          {"exp", now + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count()}};
        const auto part = [](const std::string& s) {
            return base64_url_nopad(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        };
        const std::string signing_input = part(to_compact(header)) + "." + part(to_compact(claims));
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
        unsigned int mac_len = 0;
        HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac.data(), &mac_len);
        return signing_input + "." + base64_url_nopad(std::span(mac.data(), mac_len));
    }

    // The caller must hold mutex_, and this function must not lock it again, because a std::mutex
    // is not recursive. There is no timer: expired entries leave when a later request calls this.
    void prune_locked() {
        const auto cutoff = Clock::now() - kCodeLifetime;
        std::erase_if(pending_, [&](const auto& kv) { return kv.second.created < cutoff; });
        std::erase_if(codes_, [&](const auto& kv) { return kv.second.created < cutoff; });
        std::erase_if(redeemed_, [&](const auto& kv) { return kv.second < cutoff; });
    }

    const std::string client_id_;
    const std::optional<std::string> auto_account_;
    // Random for each run and written only in the constructor, so handlers may read it without the
    // lock.
    std::vector<std::uint8_t> secret_;
    // Guards the three maps below and is held only while they are used, not while a response is
    // built for a request that succeeds.
    std::mutex mutex_;
    // Requests waiting for an account to be chosen, by the id in the form. An entry leaves through
    // choose or by expiry.
    std::map<std::string, AuthRequest> pending_;
    // Codes issued but not yet presented, by the code itself. An attempt to redeem one removes it
    // even if that attempt then fails.
    std::map<std::string, IssuedCode> codes_;
    // Kept only to tell a repeated redemption from an unknown code in the error text.
    std::map<std::string, Clock::time_point> redeemed_;
};

// ---------------------------------------------------------------------------------------------
// Update host: static files from one folder, nothing outside it

std::optional<std::string> real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

// Only the last suffix counts, so "a.tar.gz.minisig" is text and not an archive. The gzip type
// also decides which files the rate limit applies to.
std::string content_type_for(const std::string& path) {
    const auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".json")) return "application/json";
    if (ends(".tar.gz") || ends(".tgz") || ends(".gz")) return "application/gzip";
    if (ends(".minisig") || ends(".txt") || ends(".sha256")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The file that `request_path` names inside `root`, or nullopt. Any ".." segment is refused
// outright; symbolic links are followed only while they stay inside the folder; directories
// are never listed.
std::optional<std::string> resolve_inside(const std::string& root_dir, const std::string& request_path) {
    const auto root = real_path(root_dir);
    if (!root) return std::nullopt;
    std::string joined = *root;
    std::size_t start = 0;
    while (start <= request_path.size()) {
        const std::size_t slash = request_path.find('/', start);
        const std::string segment =
            request_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..") return std::nullopt;
        if (segment.find('\0') != std::string::npos || segment.find('\\') != std::string::npos) return std::nullopt;
        if (!segment.empty() && segment != ".") joined += "/" + segment;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    auto real = real_path(joined);
    if (!real || !real->starts_with(*root + "/")) return std::nullopt;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return real;
}

// The body bytes handed to the socket for the answer being written now. httplib writes an answer
// and then logs it on one worker thread, so the log line can say what the client really got: a
// cut transfer announces more than it sends.
thread_local std::uint64_t body_bytes_sent = 0;

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
    enum class Kind { whole, part, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits only; a number too long for 64 bits saturates, which still compares right
// against any file size.
std::optional<std::uint64_t> parse_position(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

// One byte range is answered with that part; several ranges get the whole file (a server may do
// that, and the launcher never asks for more than one). A header this host does not understand
// (another unit, a malformed or reversed range) is ignored, as a static host ignores it.
RangeAnswer requested_range(std::string_view header, std::uint64_t size) {
    const RangeAnswer whole;
    header = trim_ows(header);
    const auto eq = header.find('=');
    if (eq == std::string_view::npos) return whole;
    std::string unit(trim_ows(header.substr(0, eq)));
    std::ranges::transform(unit, unit.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view spec = trim_ows(header.substr(eq + 1));
    if (unit != "bytes" || spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
    if (first_text.empty()) {
        // The last N bytes.
        const auto suffix = parse_position(last_text);
        if (!suffix) return whole;
        if (*suffix == 0) return {RangeAnswer::Kind::unsatisfiable};
        // An empty file has no last bytes to send as a part; it is sent whole, i.e. empty.
        if (size == 0) return whole;
        const std::uint64_t length = std::min(*suffix, size);
        return {RangeAnswer::Kind::part, size - length, length};
    }
    const auto first = parse_position(first_text);
    const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_position(last_text);
    if (!first || !last || *last < *first) return whole;
    if (*first >= size) return {RangeAnswer::Kind::unsatisfiable};
    return {RangeAnswer::Kind::part, *first, std::min(*last, size - 1) - *first + 1};
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::array<char, 64> buf{};
    // The program never sets a locale, so the names are the English ones HTTP wants.
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return {buf.data(), n};
}

// A strong validator without reading the file: inode, size and modification time to the
// nanosecond. Rewriting the file in place changes its time (or size), replacing it by a rename
// changes its inode, so a resumed download never splices two versions.
std::string etag_for(const struct stat& st) {
    std::array<char, 96> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "\"%llx-%llx-%llx.%09ld\"",
                                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                                static_cast<unsigned long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return {buf.data(), static_cast<std::size_t>(std::max(n, 0))};
}

// Whether a Range may be answered with a part of the file as it is now. An entity tag must be the
// current one, compared strongly (a weak tag never matches). A date must be the current
// Last-Modified exactly, and counts only once the file is a second older than the answer: two
// versions written within one second share a Last-Modified.
bool if_range_holds(const httplib::Request& req, const struct stat& st) {
    if (!req.has_header("If-Range")) return true;
    const std::string value(trim_ows(req.get_header_value("If-Range")));
    if (value == etag_for(st)) return true;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return value == http_date(st.st_mtim.tv_sec) &&
           std::chrono::system_clock::now() - modified >= std::chrono::seconds(1);
}

// A file descriptor closed when the last answer reading it is done.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// How one answer's body is sent: which part of the file, how fast, and where it breaks off.
struct BodyPlan {
    std::uint64_t first = 0;            // offset of the part in the file
    std::uint64_t length = 0;           // announced in Content-Length
    std::uint64_t stop = 0;             // bytes sent before the connection is closed; length when not cut
    std::optional<std::uint64_t> rate;  // bytes per second, when slowed down
};

void send_file_part(httplib::Response& res, std::shared_ptr<OpenFile> file, const BodyPlan& plan,
                    const std::string& type) {
    constexpr std::size_t kChunk = 64 * 1024;
    // Slow answers go out in tenths of a second; fast ones as fast as the socket takes them.
    const std::uint64_t per_call = plan.rate ? std::max<std::uint64_t>(1, *plan.rate / 10) : kChunk;
    res.set_content_provider(
        plan.length, type,
        [file = std::move(file), plan, per_call](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Giving up makes httplib close the connection: the client sees a broken-off transfer.
            if (offset >= plan.stop) return false;
            if (plan.rate) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::uint64_t budget = std::min<std::uint64_t>({length, per_call, plan.stop - offset});
            std::array<char, kChunk> buf{};
            while (budget > 0) {
                const std::size_t want = std::min<std::uint64_t>(budget, buf.size());
                const ssize_t got = ::pread(file->fd(), buf.data(), want, static_cast<off_t>(plan.first + offset));
                // A file that shrank while being sent: end short rather than pad the announced length.
                if (got <= 0) return false;
                if (!sink.write(buf.data(), static_cast<std::size_t>(got))) return false;
                body_bytes_sent += static_cast<std::uint64_t>(got);
                offset += static_cast<std::size_t>(got);
                budget -= static_cast<std::uint64_t>(got);
            }
            return true;
        });
}

class UpdateHost {
public:
    UpdateHost(std::optional<std::string> dir, std::optional<std::uint64_t> rate, bool cut_once)
        : dir_(std::move(dir)), rate_(rate), cut_once_(cut_once) {}

    void mount(httplib::Server& server) {
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        // httplib answers a Range header it cannot parse (another unit, "bytes=5-2", a number too
        // long for it) with a bare 416 before any handler runs. That answer is the only 416
        // without a Content-Range; it is replaced by what this host answers to such a header.
        server.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                             httplib::Response& res) {
            if (res.status != 416 || res.has_header("Content-Range") || (req.method != "GET" && req.method != "HEAD"))
                return httplib::Server::HandlerResponse::Unhandled;
            res.headers.clear();
            res.body.clear();
            serve(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }));
    }

private:
    static void not_found(httplib::Response& res) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
    }

    // Whether this answer is the one that breaks off: the first GET of each archive or delta
    // that has a body to break.
    bool cut_now(const httplib::Request& req, const std::string& file, std::uint64_t length) {
        if (!cut_once_ || req.method != "GET" || length == 0) return false;
        if (!file.ends_with(".tar.gz") && !file.ends_with(".delta")) return false;
        std::lock_guard<std::mutex> g(mutex_);
        return cut_.insert(file).second;
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        body_bytes_sent = 0;
        // httplib would apply its own reading of Range to whatever this handler answers, the 404
        // page included, with offsets it does not check against the file; this host answers
        // ranges itself. The request is httplib's own non-const object, handed over as const.
        const_cast<httplib::Request&>(req).ranges.clear();

        const auto path = dir_ ? resolve_inside(*dir_, req.path) : std::nullopt;
        if (!path) return not_found(res);
        auto file = std::make_shared<OpenFile>(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        // The validators describe the very file that is sent: stat the open descriptor.
        struct stat st {};
        if (file->fd() < 0 || ::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found(res);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::string type = content_type_for(*path);

        res.set_header("Cache-Control", "no-store");
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", etag_for(st));
        res.set_header("Last-Modified", http_date(st.st_mtim.tv_sec));

        BodyPlan plan{.first = 0, .length = size, .stop = size, .rate = std::nullopt};
        res.status = 200;
        if (req.has_header("Range") && if_range_holds(req, st)) {
            const RangeAnswer asked = requested_range(req.get_header_value("Range"), size);
            if (asked.kind == RangeAnswer::Kind::unsatisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            if (asked.kind == RangeAnswer::Kind::part) {
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(asked.first) + "-" +
                                                    std::to_string(asked.first + asked.length - 1) + "/" +
                                                    std::to_string(size));
                plan.first = asked.first;
                plan.length = asked.length;
            }
        }
        // An empty body goes as content: httplib announces no length for an empty provider.
        if (plan.length == 0) return res.set_content(std::string(), type);
        plan.stop = cut_now(req, *path, plan.length) ? plan.length / 2 : plan.length;
        // Only archives are slowed down: the manifest answers at once, as a real host's would.
        if (type == "application/gzip") plan.rate = rate_;
        send_file_part(res, std::move(file), plan, type);
    }

    const std::optional<std::string> dir_;
    const std::optional<std::uint64_t> rate_;
    const bool cut_once_;
    std::mutex mutex_;
    std::set<std::string> cut_;  // the real paths of the files whose first download was cut
};

// ---------------------------------------------------------------------------------------------

struct Options {
    int auth_port = 47610;
    int update_port = 47611;
    std::optional<std::string> update_dir;
    std::optional<std::uint64_t> update_rate;
    bool update_cut_once = false;
    std::optional<std::string> auto_account;
    std::string client_id = "tarnik-dev-client";
    bool exit_with_stdin = false;
};

void usage(std::ostream& out) {
    out << "usage: tarnik-devstack [--auth-port N] [--update-port N] [--update-dir DIR] [--update-rate B]\n"
           "                       [--update-cut-once] [--auto-account EMAIL] [--client-id ID] [--exit-with-stdin]\n"
           "  --auth-port N       port of the sign-in stand-ins (default 47610; 0 picks a free one)\n"
           "  --update-port N     port of the update host (default 47611; 0 picks a free one)\n"
           "  --update-dir DIR    folder the update host serves (without it every path is 404)\n"
           "  --update-rate B     send archives at about B bytes per second (a slow connection)\n"
           "  --update-cut-once   break off the first download of each .tar.gz or .delta file halfway\n"
           "  --auto-account E    skip the account page and sign in as E at once\n"
           "  --client-id ID      the OAuth client id to accept (default tarnik-dev-client)\n"
           "  --exit-with-stdin   also stop when standard input ends (for test harnesses)\n";
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const auto port = [](const std::string& text) -> std::optional<int> {
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int n = std::stoi(text);
        return n <= 65535 ? std::optional<int>(n) : std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            std::exit(0);
        } else if (arg == "--exit-with-stdin") {
            o.exit_with_stdin = true;
        } else if (arg == "--update-cut-once") {
            o.update_cut_once = true;
        } else if (has_value && (arg == "--auth-port" || arg == "--update-port")) {
            const auto p = port(argv[++i]);
            if (!p) {
                std::cerr << "tarnik-devstack: " << arg << " needs a port number (0-65535)\n";
                return std::nullopt;
            }
            (arg == "--auth-port" ? o.auth_port : o.update_port) = *p;
        } else if (has_value && arg == "--update-dir") {
            o.update_dir = argv[++i];
        } else if (has_value && arg == "--update-rate") {
            const std::string text = argv[++i];
            if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoull(text) == 0) {
                std::cerr << "tarnik-devstack: --update-rate needs a number of bytes per second\n";
                return std::nullopt;
            }
            o.update_rate = std::stoull(text);
        } else if (has_value && arg == "--auto-account") {
            o.auto_account = argv[++i];
            if (o.auto_account->find('@') == std::string::npos) {
                std::cerr << "tarnik-devstack: --auto-account needs an e-mail address\n";
                return std::nullopt;
            }
        } else if (has_value && arg == "--client-id") {
            o.client_id = argv[++i];
        } else {
            std::cerr << "tarnik-devstack: unknown or incomplete option " << arg << "\n";
            usage(std::cerr);
            return std::nullopt;
        }
    }
    return o;
}

int bind_local(httplib::Server& server, int port) {
    // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let a second copy of
    // this program share the port and split the traffic (and the issued codes) between the two.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Returns the port the system picked, or a negative value on failure, so the caller can treat
    // both branches alike.
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

// Method, path and status only: queries and bodies carry codes, verifiers and tokens, and no
// other header is logged either. With `body_bytes`, also the body bytes actually sent, which for
// a broken-off transfer are fewer than announced.
void log_requests(httplib::Server& server, const char* name, bool body_bytes) {
    server.set_logger([name, body_bytes](const httplib::Request& req, const httplib::Response& res) {
        std::ostringstream line;
        line << name << " " << req.method << " " << req.path << " " << res.status;
        if (body_bytes) line << " " << body_bytes_sent + (req.method == "HEAD" ? 0 : res.body.size());
        body_bytes_sent = 0;
        std::cerr << (line.str() + "\n") << std::flush;
    });
}

int run(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) return 2;

    // Signals are taken by sigwait below, not by whichever server thread they happen to hit.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    AuthService auth(options->client_id, options->auto_account);
    httplib::Server auth_server, update_server;
    UpdateHost update(options->update_dir, options->update_rate, options->update_cut_once);
    auth.mount(auth_server);
    update.mount(update_server);
    log_requests(auth_server, "auth", false);
    log_requests(update_server, "update", true);

    const int auth_port = bind_local(auth_server, options->auth_port);
    if (auth_port < 0) {
        std::cerr << "tarnik-devstack: cannot listen on 127.0.0.1:" << options->auth_port << " (is it in use?)\n";
        return 1;
    }
    const int update_port = bind_local(update_server, options->update_port);
    if (update_port < 0) {
        std::cerr << "tarnik-devstack: cannot listen on 127.0.0.1:" << options->update_port << " (is it in use?)\n";
        return 1;
    }
    if (!options->update_dir)
        std::cerr << "tarnik-devstack: no --update-dir given; the update host answers 404 to everything\n";

    std::thread auth_thread([&] { auth_server.listen_after_bind(); });
    std::thread update_thread([&] { update_server.listen_after_bind(); });
    std::cout << "auth http://127.0.0.1:" << auth_port << "\n"
              << "update http://127.0.0.1:" << update_port << "\n"
              << std::flush;

    if (options->exit_with_stdin) {
        // read(2), not fread: a thread blocked in fread holds stdin's lock, and exit() waits for
        // that lock when it flushes the streams (Debian 13's glibc does), so SIGTERM never ended us.
        std::thread([] {
            char buf[256];
            ssize_t n;
            while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {}
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    auth_server.stop();
    update_server.stop();
    auth_thread.join();
    update_thread.join();
    return 0;
}

}  // namespace

}  // namespace tarnik::devstack

int main(int argc, char** argv) { return tarnik::devstack::run(argc, argv); }
