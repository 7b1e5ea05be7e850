// The HTTP client over libsoup, with each request's route from libproxy: the backend on Linux.
//
// libsoup is the HTTP library WebKitGTK already brings into the launcher's process (libsoup 2.4
// with WebKitGTK 4.0, libsoup 3 with 4.1), and its TLS is GIO's (glib-networking's GnuTLS module,
// loaded at the first https request). Sending through it rather than through a library of our own
// keeps a second HTTP stack, its TLS library and their dependencies out of every start.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <proxy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "support/http.hpp"
#include "support/http_rules.hpp"
#include "support/tasks.hpp"

namespace tarnik {

namespace {

using http_rules::BodyReceiver;
using http_rules::StallWatch;
using Clock = std::chrono::steady_clock;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// --- The route ---------------------------------------------------------------------------------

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

const char* environment_value(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The value of the first of `names` that is set and not empty, or null.
const char* first_set(std::span<const char* const> names) {
    for (const char* name : names)
        if (const char* value = environment_value(name)) return value;
    return nullptr;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host and port of `url` in lower case ("host:port", "[::1]:port", or without the port), the
// user's part left out.
std::string url_authority(std::string_view url) {
    const auto sep = url.find("://");
    std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return lower(rest);
}

// The host of `url` in lower case, without brackets or port.
std::string url_host(std::string_view url) {
    const std::string authority = url_authority(url);
    if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// Whether no_proxy (or NO_PROXY) exempts `url`: "*", or an entry that is the host or a domain
// it lies in (a leading dot optional), entries separated by commas.
bool exempted_by_no_proxy(std::string_view url) {
    const char* list = environment_value("no_proxy");
    if (list == nullptr) list = environment_value("NO_PROXY");
    if (list == nullptr) return false;
    const std::string host = url_host(url);
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
        while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
        if (entry == "*") return true;
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        const std::string name = lower(entry);
        if (host == name ||
            (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.'))
            return true;
    }
    return false;
}

// A proxy in the environment that libproxy does not read: all_proxy, or a value without a scheme
// ("proxy.example:3128", an HTTP proxy). Such settings have always been followed here, with
// no_proxy's exceptions, so where libproxy says nothing or "direct" they still are.
std::optional<ProxyRoute> environment_route(const std::string& url) {
    const bool https = http_rules::is_https(url);
    static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY"};
    static constexpr const char* kForHttp[] = {"http_proxy"};
    const std::span<const char* const> names =
        https ? std::span<const char* const>(kForHttps) : std::span<const char* const>(kForHttp);
    static constexpr const char* kForAll[] = {"all_proxy", "ALL_PROXY"};
    const char* value = first_set(names);
    // A proxy libproxy read (one with its scheme) has had its say already.
    if (value != nullptr && std::string_view(value).find("://") != std::string_view::npos) return std::nullopt;
    if (value == nullptr) value = first_set(kForAll);
    if (value == nullptr) return std::nullopt;
    if (exempted_by_no_proxy(url)) return ProxyRoute{ProxyRoute::Kind::direct, {}};
    std::string proxy(value);
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    const ProxyRoute route = proxy_route({proxy});
    if (route.kind != ProxyRoute::Kind::proxy) return std::nullopt;
    return route;
}

// The route for `url`, or none when the lookup did not end by `deadline`.
std::optional<ProxyRoute> route_for(const std::string& url, std::optional<Clock::time_point> deadline) {
    auto answer = look_up_proxies(url, deadline);
    if (!answer) return std::nullopt;
    ProxyRoute route = proxy_route(*answer);
    if (route.kind != ProxyRoute::Kind::proxy)
        if (auto from_environment = environment_route(url)) return from_environment;
    if (route.kind == ProxyRoute::Kind::unset) route.kind = ProxyRoute::Kind::direct;
    return route;
}

// --- The watch over the limits -----------------------------------------------------------------

// Cancels the exchange once its total limit has passed, or once nothing has moved for its stall
// limit. libsoup's own time-out counts in whole seconds and only while a socket waits, so the
// limits are kept here, on a thread of their own that sleeps until the nearer of the two.
class Watch {
public:
    Watch(const HttpRequest& req, Clock::time_point start) : stall_(req.stall_timeout, start) {
        if (req.total_timeout) total_ = start + *req.total_timeout;
        if (!total_ && !req.stall_timeout) return;
        thread_ = std::thread([this] { run(); });
    }
    ~Watch() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    void moved() {
        const std::lock_guard lock(mutex_);
        stall_.moved(Clock::now());
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            const auto now = Clock::now();
            if ((total_ && now >= *total_) || stall_.stalled(now)) {
                g_cancellable_cancel(cancellable_.get());
                return;
            }
            auto until = total_.value_or(Clock::time_point::max());
            if (const auto stall = stall_.deadline()) until = std::min(until, *stall);
            changed_.wait_until(lock, until);
        }
    }

    Ref<GCancellable> cancellable_{g_cancellable_new()};
    std::mutex mutex_;
    std::condition_variable changed_;
    StallWatch stall_;
    std::optional<Clock::time_point> total_;
    bool done_ = false;
    std::thread thread_;
};

// --- The two libsoup APIs ------------------------------------------------------------------------

#if SOUP_CHECK_VERSION(3, 0, 0)
SoupMessageHeaders* request_headers(SoupMessage* msg) { return soup_message_get_request_headers(msg); }
SoupMessageHeaders* response_headers(SoupMessage* msg) { return soup_message_get_response_headers(msg); }
long status_of(SoupMessage* msg) { return static_cast<long>(soup_message_get_status(msg)); }
void set_body(SoupMessage* msg, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, nullptr, bytes);
    g_bytes_unref(bytes);
}
void forbid_redirects(SoupMessage* msg) { soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT); }
// `reference` read against `base`, as a whole URL; empty when it cannot be read.
std::string resolve(const std::string& base, const char* reference) {
    GUri* parsed = g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) return {};
    GUri* target = g_uri_parse_relative(parsed, reference, G_URI_FLAGS_ENCODED, nullptr);
    g_uri_unref(parsed);
    if (target == nullptr) return {};
    char* text = g_uri_to_string(target);
    g_uri_unref(target);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}
#else
SoupMessageHeaders* request_headers(SoupMessage* msg) { return msg->request_headers; }
SoupMessageHeaders* response_headers(SoupMessage* msg) { return msg->response_headers; }
long status_of(SoupMessage* msg) { return static_cast<long>(msg->status_code); }
void set_body(SoupMessage* msg, const std::string& body) {
    soup_message_body_append(msg->request_body, SOUP_MEMORY_COPY, body.data(), body.size());
}
void forbid_redirects(SoupMessage* msg) {
    soup_message_set_flags(msg, static_cast<SoupMessageFlags>(soup_message_get_flags(msg) | SOUP_MESSAGE_NO_REDIRECT));
}
std::string resolve(const std::string& base, const char* reference) {
    SoupURI* parsed = soup_uri_new(base.c_str());
    if (parsed == nullptr) return {};
    SoupURI* target = soup_uri_new_with_base(parsed, reference);
    soup_uri_free(parsed);
    if (target == nullptr) return {};
    char* text = soup_uri_to_string(target, FALSE);
    soup_uri_free(target);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}
#endif

// The session for one request: its own connections, no cookies, no cache, no content decoding
// (a body arrives as the server sent it, so that a range and a digest mean what they say), and
// the route's proxy, or none. A session for https checks the server's certificate against the
// system's roots or the request's own. One for plain http has no roots at all: finding the
// system's loads the TLS library and reads every root certificate, which a request to the local
// stand-ins never needs; a redirect to https gets a session of its own.
Result<Ref<SoupSession>> make_session(const HttpRequest& req, const ProxyRoute& route, bool tls) {
    Ref<GProxyResolver> resolver(route.kind == ProxyRoute::Kind::proxy
                                     ? g_simple_proxy_resolver_new(route.proxy.c_str(), nullptr)
                                     : g_simple_proxy_resolver_new(nullptr, nullptr));
    Ref<GTlsDatabase> database;
    if (tls && !req.ca_file.empty()) {
        GError* raw = nullptr;
        database.reset(g_tls_file_database_new(req.ca_file.c_str(), &raw));
        const Error error(raw);
        if (!database)
            return fail(Failure(http_rules::send_error(req.url))
                            .with_cause("the certificate file cannot be read: " +
                                        std::string(error ? error->message : "unknown error")));
    }
#if SOUP_CHECK_VERSION(3, 0, 0)
    // libsoup 3 finds the system's roots only when a connection needs them, and checks every
    // certificate unless told otherwise.
    Ref<SoupSession> session(database ? soup_session_new_with_options("proxy-resolver", resolver.get(), "tls-database",
                                                                      database.get(), nullptr)
                                      : soup_session_new_with_options("proxy-resolver", resolver.get(), nullptr));
#else
    // libsoup 2.4 finds the system's roots at a session's first connection, whatever its scheme,
    // unless the session names its own (none, for plain http).
    Ref<SoupSession> session(database || !tls
                                 ? soup_session_new_with_options(SOUP_SESSION_PROXY_RESOLVER, resolver.get(),
                                                                 SOUP_SESSION_TLS_DATABASE, database.get(),
                                                                 SOUP_SESSION_SSL_STRICT, TRUE, nullptr)
                                 : soup_session_new_with_options(SOUP_SESSION_PROXY_RESOLVER, resolver.get(),
                                                                 SOUP_SESSION_SSL_STRICT, TRUE, nullptr));
#endif
    if (!session) return fail("error building HTTP client");
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    return session;
}

// What libsoup said, for the log: the text the page shows leaves it out.
std::string cause_of(const GError* error) {
    if (error == nullptr) return "libsoup: no reason given";
    return "libsoup " + std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + ": " +
           error->message;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether `a` and `b` are of one origin: scheme, host and port.
bool same_origin(const std::string& a, const std::string& b) {
    const auto origin = [](const std::string& url) {
        const std::string scheme = http_rules::url_scheme(url);
        std::string authority = url_authority(url);
        if (authority.find(':', authority.starts_with('[') ? authority.find(']') : 0) == std::string::npos)
            authority += scheme == "https" ? ":443" : ":80";
        return scheme + "://" + authority;
    };
    return origin(a) == origin(b);
}

bool carries_credentials(std::string_view name) {
    const std::string field = lower(name);
    return field == "authorization" || field == "cookie" || field == "proxy-authorization";
}

HttpHead head_of(SoupMessage* msg) {
    HttpHead head;
    head.status = status_of(msg);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, response_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) head.headers.emplace_back(name, value);
    return head;
}

Result<HttpResponse> send(const HttpRequest& req) {
    const auto start = Clock::now();
    if (!http_rules::has_usable_scheme(req.url) || http_rules::has_blank_or_control(req.url))
        return fail(http_rules::builder_error(req.url));
    {
        SoupMessage* probe = soup_message_new(req.method.c_str(), req.url.c_str());
        if (probe == nullptr) return fail(http_rules::builder_error(req.url));
        g_object_unref(probe);
    }
    // Nothing moves while the route is looked up, so both limits bound the lookup.
    std::optional<Clock::time_point> deadline;
    if (req.total_timeout) deadline = start + *req.total_timeout;
    if (req.stall_timeout) deadline = std::min(deadline.value_or(Clock::time_point::max()), start + *req.stall_timeout);
    const auto route = route_for(req.url, deadline);
    if (!route) return fail(http_rules::send_error(req.url));

    bool tls = http_rules::is_https(req.url);
    auto session = make_session(req, *route, tls);
    if (!session) return fail(std::move(session.error()));
    Watch watch(req, start);
    BodyReceiver receiver(req);

    std::string url = req.url;
    std::string method = req.method;
    std::optional<std::string> body = req.body;
    auto headers = req.headers;
    Ref<SoupMessage> msg;
    Ref<GInputStream> stream;
    for (int followed = 0;; ++followed) {
        if (!tls && http_rules::is_https(url)) {
            tls = true;
            session = make_session(req, *route, tls);
            if (!session) return fail(std::move(session.error()));
        }
        msg.reset(soup_message_new(method.c_str(), url.c_str()));
        if (!msg) return fail(http_rules::redirect_error(req.url));
        forbid_redirects(msg.get());
        for (const auto& [k, v] : headers)
            soup_message_headers_append(request_headers(msg.get()), k.c_str(), v.c_str());
        if (body) set_body(msg.get(), *body);

        GError* raw = nullptr;
        stream.reset(soup_session_send(session->get(), msg.get(), watch.cancellable(), &raw));
        const Error error(raw);
        if (!stream) return fail(Failure(http_rules::send_error(req.url)).with_cause(cause_of(error.get())));
        const long status = status_of(msg.get());
#if !SOUP_CHECK_VERSION(3, 0, 0)
        // libsoup 2.4 answers some failures to send (a certificate it refuses) with a status of
        // its own below 100 rather than an error; libsoup 3 has no such statuses.
        if (SOUP_STATUS_IS_TRANSPORT_ERROR(status))
            return fail(Failure(http_rules::send_error(req.url))
                            .with_cause("libsoup status " + std::to_string(status) + ": " +
                                        soup_status_get_phrase(static_cast<guint>(status))));
#endif
        watch.moved();
        const char* location = soup_message_headers_get_one(response_headers(msg.get()), "Location");
        if (!is_redirect(status) || location == nullptr) break;

        const std::string target = resolve(url, location);
        if (target.empty() || !http_rules::may_follow_redirect(req.url, target, followed))
            return fail(Failure(http_rules::redirect_error(req.url)).with_cause("a redirect to " + target));
        g_input_stream_close(stream.get(), nullptr, nullptr);
        // As browsers do: a 303 asks for the new place with GET, and so does a 301 or 302 of a
        // POST; 307 and 308 repeat the request as it was.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            if (method != "HEAD") method = "GET";
            body.reset();
        }
        // Credentials are for the origin they were given to.
        if (!same_origin(url, target))
            std::erase_if(headers, [](const auto& field) { return carries_credentials(field.first); });
        url = target;
    }

    try {
        if (auto given = receiver.head(head_of(msg.get())); !given) return fail(std::move(given.error()));
    } catch (const std::exception&) {
        return fail(http_rules::decode_error(req.url));
    }
    SoupMessageHeaders* response = response_headers(msg.get());
    const long status = status_of(msg.get());
    const bool bodyless = method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!bodyless) {
        std::optional<std::uint64_t> announced;
        if (soup_message_headers_get_encoding(response) == SOUP_ENCODING_CONTENT_LENGTH)
            announced = static_cast<std::uint64_t>(soup_message_headers_get_content_length(response));
        if (!announced || *announced > 0)
            if (auto started = receiver.start(announced); !started) return fail(std::move(started.error()));
        // Fewer, larger pieces for large bodies; only speed depends on the size.
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            GError* raw = nullptr;
            const gssize n = g_input_stream_read(stream.get(), buffer.data(), buffer.size(), watch.cancellable(), &raw);
            const Error error(raw);
            if (n == 0) {
                // libsoup 2.4 ends a body cut short of its announced length as if it were whole.
                if (announced && receiver.received() < *announced)
                    return fail(Failure(http_rules::decode_error(req.url))
                                    .with_cause("the body ended after " + std::to_string(receiver.received()) + " of " +
                                                std::to_string(*announced) + " bytes"));
                break;
            }
            if (n < 0) return fail(Failure(http_rules::decode_error(req.url)).with_cause(cause_of(error.get())));
            watch.moved();
            if (auto taken = receiver.take(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken)
                return fail(std::move(taken.error()));
        }
    }
    g_input_stream_close(stream.get(), nullptr, nullptr);

    HttpHead head = receiver.take_head();
    HttpResponse res;
    res.status = head.status;
    res.body = receiver.take_body();
    res.headers = std::move(head.headers);
    return res;
}

}  // namespace

void prepare_http_in_background() {
    // A first request would wait for the proxy settings' reader, for libsoup's types to be set
    // up, and for GIO's own proxy resolver, which libsoup's connection asks for before it is
    // given the request's route; all are made here instead, on a thread of their own (without
    // one, the first request makes them itself). Nothing is sent.
    (void)spawn_task([] {
        (void)proxy_factory();
        (void)g_proxy_resolver_get_default();
        HttpRequest nothing;
        nothing.url = "http://127.0.0.1/";
        if (auto session = make_session(nothing, ProxyRoute{ProxyRoute::Kind::direct, {}}, false)) {
            if (SoupMessage* msg = soup_message_new("GET", nothing.url.c_str())) g_object_unref(msg);
        }
    });
}

Result<HttpResponse> http_send(const HttpRequest& request) { return send(request); }

}  // namespace tarnik
