// The HTTP client over libcurl, with each request's route from libproxy: the backend on Linux.
#include "support/http.hpp"

#include <curl/curl.h>

#if defined(__linux__)
#include <proxy.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

#include "support/http_curl.hpp"
#include "support/http_rules.hpp"
#include "support/tasks.hpp"

namespace tarnik {

namespace {

using http_rules::BodyReceiver;
using http_rules::StallWatch;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// The header fields of the response coming in, from libcurl's header lines. libcurl passes the
// lines of every response it reads (a redirect's, an interim 1xx one's, the final one's): each
// status line starts the fields afresh, so those in hand when the body begins are the final
// response's. The blank line closes a head, so trailers after a chunked body are not taken in.
class HeadLines {
public:
    void line(std::string_view text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.starts_with("HTTP/")) {
            fields_.clear();
            open_ = true;
            return;
        }
        if (text.empty()) {
            open_ = false;
            return;
        }
        if (!open_) return;
        // A folded line (obsolete, still allowed to arrive) continues the field before it.
        if ((text.front() == ' ' || text.front() == '\t')) {
            if (!fields_.empty()) fields_.back().second.append(" ").append(trim(text));
            return;
        }
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0) return;
        fields_.emplace_back(std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1))));
    }
    HttpFields take() { return std::move(fields_); }

private:
    static std::string_view trim(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    }

    HttpFields fields_;
    bool open_ = false;
};

struct Transfer {
    Transfer(CURL* handle, const HttpRequest& req, Clock::time_point start)
        : curl(handle), request(&req), receiver(req), stall(req.stall_timeout, start) {}
    CURL* curl = nullptr;
    const HttpRequest* request = nullptr;
    BodyReceiver receiver;
    HeadLines head_lines;
    bool got_headers = false;
    // For the stall limit: when a byte last moved, and how many had gone up by then.
    StallWatch stall;
    curl_off_t uploaded = 0;
    // Why a callback ended the transfer: the request fails with this text.
    std::optional<Failure> failure;
};

// The final response's head, given to the receiver once. libcurl hands no body of a redirect it
// follows to the write callback, so when the body (or the end of the exchange) comes, the head in
// hand and the response code are the final response's.
Status give_head(Transfer& t) {
    if (t.receiver.has_head()) return {};
    try {
        HttpHead head;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &head.status);
        head.headers = t.head_lines.take();
        return t.receiver.head(std::move(head));
    } catch (const std::exception&) {
        return fail(http_rules::decode_error(t.request->url));
    }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->got_headers = true;
    t->stall.moved(Clock::now());
    const size_t bytes = size * n;
    if (auto given = give_head(*t); !given) {
        t->failure = std::move(given.error());
        return 0;
    }
    // The announced length is known once the first piece of the body is here.
    if (!t->receiver.started()) {
        curl_off_t length = -1;
        std::optional<std::uint64_t> announced;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            announced = static_cast<std::uint64_t>(length);
        if (auto started = t->receiver.start(announced); !started) {
            t->failure = std::move(started.error());
            return 0;
        }
    }
    if (auto taken = t->receiver.take(std::string_view(data, bytes)); !taken) {
        t->failure = std::move(taken.error());
        return 0;
    }
    return bytes;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->got_headers = true;
    t->stall.moved(Clock::now());
    const size_t bytes = size * n;
    // No exception may unwind through libcurl: a head that cannot be held ends the exchange.
    try {
        t->head_lines.line(std::string_view(data, bytes));
    } catch (const std::exception&) {
        t->failure = Failure(http_rules::decode_error(t->request->url));
        return 0;
    }
    return bytes;
}

// libcurl calls this often while bytes move and about once a second while none do; a non-zero
// answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->stall.moved(now);
    }
    return t->stall.stalled(now) ? 1 : 0;
}

#if defined(__linux__)
// One factory for the process: it keeps what it has read (the desktop's settings, a PAC file)
// between requests, and may be asked from any thread at once. It is never freed: a lookup that
// outlived its request may still be using it when the process ends.
pxProxyFactory* proxy_factory() {
    static pxProxyFactory* const factory = px_proxy_factory_new();
    return factory;
}

std::vector<std::string> ask_libproxy(const std::string& url) {
    std::vector<std::string> answer;
    pxProxyFactory* factory = proxy_factory();
    if (factory == nullptr) return answer;
    char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
    if (proxies == nullptr) return answer;
    try {
        for (char** p = proxies; *p != nullptr; ++p) answer.emplace_back(*p);
    } catch (const std::exception&) {
        answer.clear();
    }
    px_proxy_factory_free_proxies(proxies);
    return answer;
}

// libproxy's answer for `url`, or none when it did not come by `deadline`. libproxy bounds
// nothing it does (it downloads a PAC file, starts the desktop's settings reader, resolves names
// for the PAC script), so with a deadline the lookup runs on a thread of its own, and one that
// comes too late is left to finish alone.
std::optional<std::vector<std::string>> look_up_proxies(const std::string& url,
                                                        std::optional<Clock::time_point> deadline) {
    if (!deadline) return ask_libproxy(url);
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::vector<std::string>> answer;
    };
    auto pending = std::make_shared<Pending>();
    const auto look_up = [pending, url] {
        auto answer = ask_libproxy(url);
        const std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
        pending->done.notify_all();
    };
    // Without a thread the lookup is made here: it almost always takes no time at all.
    if (!spawn_task(look_up).empty()) look_up();
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_until(lock, *deadline, [&] { return pending->answer.has_value(); })) return std::nullopt;
    return std::move(pending->answer);
}
#endif

#if defined(__linux__)
// A proxy in the environment that libcurl reads and libproxy does not: all_proxy, or a value
// without a scheme ("proxy.example:3128"). Where libproxy then says "direct", libcurl decides for
// these as it always has (its own no_proxy included), so that what worked before still does.
bool environment_proxy_only_libcurl_reads(const std::string& url) {
    const bool https = http_rules::is_https(url);
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    for (const char* name : {"all_proxy", "ALL_PROXY"})
        if (set(name)) return true;
    static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY"};
    static constexpr const char* kForHttp[] = {"http_proxy"};
    const std::span<const char* const> names =
        https ? std::span<const char* const>(kForHttps) : std::span<const char* const>(kForHttp);
    for (const char* name : names)
        if (const char* v = set(name); v != nullptr && std::string_view(v).find("://") == std::string_view::npos)
            return true;
    return false;
}
#endif

// The route for `url`, or none when the lookup did not end by `deadline`.
std::optional<ProxyRoute> route_for(const std::string& url, std::optional<Clock::time_point> deadline) {
#if defined(__linux__)
    auto answer = look_up_proxies(url, deadline);
    if (!answer) return std::nullopt;
    ProxyRoute route = proxy_route(*answer);
    if (route.kind == ProxyRoute::Kind::direct && environment_proxy_only_libcurl_reads(url)) return ProxyRoute{};
    return route;
#else
    (void)url;
    (void)deadline;
    return ProxyRoute{};
#endif
}

// What is left of `limit` after `spent`, as libcurl takes it: at least a millisecond, since zero
// would mean no limit at all.
long remaining_ms(std::chrono::milliseconds limit, Clock::duration spent) {
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(spent);
    return std::max(1L, static_cast<long>(left.count()));
}

// The schemes a redirect may lead to, as libcurl takes a list of protocols.
std::string redirect_protocols(std::string_view url) {
    std::string list;
    for (const std::string_view scheme : http_rules::redirect_schemes(url)) {
        if (!list.empty()) list += ',';
        list += scheme;
    }
    return list;
}

}  // namespace

void prepare_http_in_background() {
    // Without a thread, the first request does the set-up itself.
    (void)spawn_task(global_init);
}

namespace {

// Sets the options of one request, each through `set`. Every option here carries a rule of the
// request (where it may go, what it trusts, how long it may take, where its body goes), so one
// that cannot be set refuses the request: its name, or empty when all were set. `spent` is the
// time the request has taken already, counted against its limits.
template <class Set>
std::string configure(const HttpRequest& req, Transfer& t, curl_slist* headers, const ProxyRoute& route,
                      Clock::duration spent, Set&& set) {
    const std::string redirect_to = redirect_protocols(req.url);
#define TARNIK_REQUIRE(option, value)                       \
    do {                                                    \
        if (set(option, value) != CURLE_OK) return #option; \
    } while (false)
    TARNIK_REQUIRE(CURLOPT_NOSIGNAL, 1L);
    TARNIK_REQUIRE(CURLOPT_PROTOCOLS_STR, "http,https");
    TARNIK_REQUIRE(CURLOPT_FOLLOWLOCATION, 1L);
    TARNIK_REQUIRE(CURLOPT_MAXREDIRS, static_cast<long>(http_rules::kMaxRedirects));
    TARNIK_REQUIRE(CURLOPT_REDIR_PROTOCOLS_STR, redirect_to.c_str());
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
    if (req.total_timeout) TARNIK_REQUIRE(CURLOPT_TIMEOUT_MS, remaining_ms(*req.total_timeout, spent));
    if (req.stall_timeout) {
        // The connection and its TLS handshake are bounded by the same time; after that the
        // progress callback watches for bytes that stop moving.
        TARNIK_REQUIRE(CURLOPT_CONNECTTIMEOUT_MS, remaining_ms(*req.stall_timeout, spent));
        TARNIK_REQUIRE(CURLOPT_XFERINFOFUNCTION, on_progress);
        TARNIK_REQUIRE(CURLOPT_XFERINFODATA, &t);
        TARNIK_REQUIRE(CURLOPT_NOPROGRESS, 0L);
    }
    if (req.body) {
        TARNIK_REQUIRE(CURLOPT_POSTFIELDS, req.body->data());
        TARNIK_REQUIRE(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (req.method != "GET" && req.method != "POST")
        TARNIK_REQUIRE(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    else if (req.method == "GET")
        TARNIK_REQUIRE(CURLOPT_HTTPGET, 1L);
    if (headers) TARNIK_REQUIRE(CURLOPT_HTTPHEADER, headers);
    // A proxy's answer to CONNECT is not the server's: a failure after it is still one to send.
    TARNIK_REQUIRE(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    switch (route.kind) {
        case ProxyRoute::Kind::proxy:
            // Going around the proxy the settings name is not the same request: it may not be
            // allowed, or not reach anything. libproxy has applied the exceptions (no_proxy, the
            // desktop's ignored hosts) already, so libcurl's own reading of no_proxy is off.
            TARNIK_REQUIRE(CURLOPT_PROXY, route.proxy.c_str());
            TARNIK_REQUIRE(CURLOPT_NOPROXY, "");
            break;
        case ProxyRoute::Kind::direct:
            // Without this libcurl would take a proxy from the environment on its own. A libcurl
            // that cannot be told has no proxies at all, so the request goes direct either way.
            (void)set(CURLOPT_PROXY, "");
            break;
        case ProxyRoute::Kind::unset:
            break;
    }
#undef TARNIK_REQUIRE
    // Fewer, larger pieces for large bodies (the default is 16 KiB); only speed depends on it.
    (void)set(CURLOPT_BUFFERSIZE, 256L * 1024L);
    return {};
}

Result<HttpResponse> send_with(const HttpRequest& req, const std::function<bool(int)>& refuse) {
    const auto start = Clock::now();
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

    Transfer t(curl, req, start);
    if (curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
        return fail(http_rules::builder_error(req.url));
    // Nothing moves while the route is looked up, so both limits bound the lookup.
    std::optional<Clock::time_point> deadline;
    if (req.total_timeout) deadline = start + *req.total_timeout;
    if (req.stall_timeout) deadline = std::min(deadline.value_or(Clock::time_point::max()), start + *req.stall_timeout);
    const auto route = route_for(req.url, deadline);
    if (!route) return fail(http_rules::send_error(req.url));

    for (const auto& [k, v] : req.headers) cleanup.h = curl_slist_append(cleanup.h, (k + ": " + v).c_str());
    const std::string refused =
        configure(req, t, cleanup.h, *route, Clock::now() - start, [&](CURLoption option, auto value) {
            if (refuse && refuse(static_cast<int>(option))) return CURLE_UNKNOWN_OPTION;
            return curl_easy_setopt(curl, option, value);
        });
    if (!refused.empty()) return fail("error building HTTP client (" + refused + " cannot be set)");

    const CURLcode rc = curl_easy_perform(curl);
    if (t.failure) return fail(std::move(*t.failure));
    if (rc == CURLE_FILESIZE_EXCEEDED && req.body_limit) return fail(req.body_limit_error);
    // libcurl's own code is left out of the text, which the page shows, and kept for the log.
    const auto failed = [rc](std::string text) {
        return fail(Failure(std::move(text))
                        .with_cause("libcurl " + std::to_string(static_cast<int>(rc)) + ": " + curl_easy_strerror(rc)));
    };
    // A scheme refused after an answer came back is a redirect's target, not the URL asked for.
    if ((rc == CURLE_UNSUPPORTED_PROTOCOL && t.got_headers) || rc == CURLE_TOO_MANY_REDIRECTS)
        return failed(http_rules::redirect_error(req.url));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        return failed(http_rules::builder_error(req.url));
    if (rc != CURLE_OK)
        return failed(t.got_headers ? http_rules::decode_error(req.url) : http_rules::send_error(req.url));
    // A response without a body has its head judged now.
    if (auto given = give_head(t); !given) return fail(std::move(given.error()));
    HttpHead head = t.receiver.take_head();
    HttpResponse res;
    res.status = head.status;
    res.body = t.receiver.take_body();
    res.headers = std::move(head.headers);
    return res;
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request) { return send_with(request, nullptr); }

Result<HttpResponse> http_send_refusing(const HttpRequest& request, const std::function<bool(int option)>& refuse) {
    return send_with(request, refuse);
}

}  // namespace tarnik
