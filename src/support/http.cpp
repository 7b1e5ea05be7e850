#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

#include "support/tasks.hpp"

namespace tarnik {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* curl = nullptr;
    const HttpRequest* request = nullptr;
    std::string body;
    bool got_headers = false;
    bool sized = false;
    // For the stall limit: when a byte last moved, and how many had gone up by then.
    Clock::time_point last_progress = Clock::now();
    curl_off_t uploaded = 0;
    std::optional<std::uint64_t> announced_length;
    std::uint64_t received = 0;
    // Why a callback ended the transfer: the request fails with this text.
    std::string failure;
};

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

// Once the headers are in, a kept body reserves the announced length at once, so it is received
// into one buffer instead of a chain of ever larger copies. A length the machine cannot reserve
// is not an error here: the body then grows as it comes and the caller finds out. A length over
// the caller's limit ends the transfer before any of it is read.
bool take_announced_length(Transfer& t) {
    t.sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return true;
    t.announced_length = static_cast<std::uint64_t>(length);
    const auto& req = *t.request;
    if (req.body_limit && *t.announced_length > *req.body_limit) return false;
    if (req.body_sink || length == 0 || static_cast<std::uint64_t>(length) >= t.body.max_size()) return true;
    try {
        t.body.reserve(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& req = *t->request;
    t->got_headers = true;
    t->last_progress = Clock::now();
    const size_t bytes = size * n;
    if ((!t->sized && !take_announced_length(*t)) || (req.body_limit && t->received + bytes > *req.body_limit)) {
        t->failure = req.body_limit_error;
        return 0;
    }
    t->received += bytes;
    const std::string_view piece(data, bytes);
    // No exception may unwind through libcurl; a body that cannot be held ends the transfer.
    try {
        if (req.body_sink) {
            if (auto taken = req.body_sink(piece); !taken) {
                t->failure = taken.error();
                return 0;
            }
        } else {
            t->body.append(piece);
        }
        if (req.on_body) req.on_body(piece);
        if (req.on_progress) req.on_progress(t->received, t->announced_length);
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->got_headers = true;
    t->last_progress = Clock::now();
    return size * n;
}

// libcurl calls this often while bytes move and about once a second while none do; a non-zero
// answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->last_progress = now;
    }
    return now - t->last_progress >= *t->request->stall_timeout ? 1 : 0;
}

}  // namespace

void prepare_http_in_background() {
    // Without a thread, the first request does the set-up itself.
    (void)spawn_task(global_init);
}

namespace {

// Sets the options of one request, each through `set`. Every option here carries a rule of the
// request (where it may go, what it trusts, how long it may take, where its body goes), so one
// that cannot be set refuses the request: its name, or empty when all were set.
template <class Set>
std::string configure(const HttpRequest& req, Transfer& t, curl_slist* headers, Set&& set) {
#define TARNIK_REQUIRE(option, value)                  \
    do {                                               \
        if (set(option, value) != CURLE_OK) return #option; \
    } while (false)
    TARNIK_REQUIRE(CURLOPT_NOSIGNAL, 1L);
    TARNIK_REQUIRE(CURLOPT_PROTOCOLS_STR, "http,https");
    TARNIK_REQUIRE(CURLOPT_FOLLOWLOCATION, 1L);
    TARNIK_REQUIRE(CURLOPT_MAXREDIRS, 10L);
    // What an https request carries must not travel in the clear after a redirect.
    TARNIK_REQUIRE(CURLOPT_REDIR_PROTOCOLS_STR, is_https(req.url) ? "https" : "http,https");
    TARNIK_REQUIRE(CURLOPT_SSL_VERIFYPEER, 1L);
    TARNIK_REQUIRE(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) TARNIK_REQUIRE(CURLOPT_CAINFO, req.ca_file.c_str());
    TARNIK_REQUIRE(CURLOPT_WRITEFUNCTION, on_body);
    TARNIK_REQUIRE(CURLOPT_WRITEDATA, &t);
    TARNIK_REQUIRE(CURLOPT_HEADERFUNCTION, on_header);
    TARNIK_REQUIRE(CURLOPT_HEADERDATA, &t);
    if (req.body_limit)
        TARNIK_REQUIRE(CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(*req.body_limit, INT64_MAX)));
    if (req.total_timeout) TARNIK_REQUIRE(CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
    if (req.stall_timeout) {
        // The connection and its TLS handshake are bounded by the same time; after that the
        // progress callback watches for bytes that stop moving.
        TARNIK_REQUIRE(CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(req.stall_timeout->count())));
        TARNIK_REQUIRE(CURLOPT_XFERINFOFUNCTION, on_progress);
        TARNIK_REQUIRE(CURLOPT_XFERINFODATA, &t);
        TARNIK_REQUIRE(CURLOPT_NOPROGRESS, 0L);
    }
    if (req.body) {
        TARNIK_REQUIRE(CURLOPT_POSTFIELDS, req.body->data());
        TARNIK_REQUIRE(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (req.method != "GET" && req.method != "POST") TARNIK_REQUIRE(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    else if (req.method == "GET") TARNIK_REQUIRE(CURLOPT_HTTPGET, 1L);
    if (headers) TARNIK_REQUIRE(CURLOPT_HTTPHEADER, headers);
#undef TARNIK_REQUIRE
    // Fewer, larger pieces for large bodies (the default is 16 KiB); only speed depends on it.
    (void)set(CURLOPT_BUFFERSIZE, 256L * 1024L);
    return {};
}

Result<HttpResponse> send_with(const HttpRequest& req, const std::function<bool(int)>& refuse) {
    global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return fail("error building HTTP client");
    struct Cleanup {
        CURL* c;
        curl_slist* h = nullptr;
        ~Cleanup() {
            curl_slist_free_all(h);
            curl_easy_cleanup(c);
        }
    } cleanup{curl};

    Transfer t;
    t.curl = curl;
    t.request = &req;
    if (curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
        return fail("builder error for url (" + req.url + ")");
    for (const auto& [k, v] : req.headers) cleanup.h = curl_slist_append(cleanup.h, (k + ": " + v).c_str());
    const std::string refused = configure(req, t, cleanup.h, [&](CURLoption option, auto value) {
        if (refuse && refuse(static_cast<int>(option))) return CURLE_UNKNOWN_OPTION;
        return curl_easy_setopt(curl, option, value);
    });
    if (!refused.empty()) return fail("error building HTTP client (" + refused + " cannot be set)");

    t.last_progress = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    if (!t.failure.empty()) return fail(t.failure);
    if (rc == CURLE_FILESIZE_EXCEEDED && req.body_limit) return fail(req.body_limit_error);
    // A scheme refused after an answer came back is a redirect's target, not the URL asked for.
    if ((rc == CURLE_UNSUPPORTED_PROTOCOL && t.got_headers) || rc == CURLE_TOO_MANY_REDIRECTS)
        return fail("error following redirect for url (" + req.url + ")");
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        return fail("builder error for url (" + req.url + ")");
    if (rc != CURLE_OK) {
        if (t.got_headers) return fail("error decoding response body for url (" + req.url + ")");
        return fail("error sending request for url (" + req.url + ")");
    }
    HttpResponse res;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
    res.body = std::move(t.body);
    return res;
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request) { return send_with(request, nullptr); }

Result<HttpResponse> http_send_refusing(const HttpRequest& request, const std::function<bool(int option)>& refuse) {
    return send_with(request, refuse);
}

}  // namespace tarnik
