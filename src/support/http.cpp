#include "support/http.hpp"

#include <curl/curl.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
};

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

// Large bodies (update archives) are asked to live in huge pages: filling a few hundred MiB
// page by page costs far more in page faults than the copy itself.
void prefer_huge_pages([[maybe_unused]] std::string& body) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (body.capacity() < 4 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(body.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(body.data()) + body.capacity()) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Once the headers are in, the announced length is reserved at once, so a large body is received
// into one buffer instead of a chain of ever larger copies. A length the machine cannot reserve
// is not an error here: the body then grows as it comes and the download finds out.
void reserve_announced_length(Transfer& t) {
    t.sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
    t.announced_length = static_cast<std::uint64_t>(length);
    if (static_cast<std::uint64_t>(length) >= t.body.max_size()) return;
    try {
        t.body.reserve(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
        return;
    }
    prefer_huge_pages(t.body);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->got_headers = true;
    t->last_progress = Clock::now();
    const size_t bytes = size * n;
    if (!t->sized) reserve_announced_length(*t);
    // No exception may unwind through libcurl; a body that cannot be held ends the transfer.
    try {
        t->body.append(data, bytes);
        if (t->request->on_body) t->request->on_body(std::string_view(data, bytes));
        if (t->request->on_progress) t->request->on_progress(t->body.size(), t->announced_length);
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

Result<HttpResponse> http_send(const HttpRequest& req) {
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
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    const bool secure = is_https(req.url);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
    // Fewer, larger pieces for large bodies (the default is 16 KiB).
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (req.total_timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
    if (req.stall_timeout) {
        // The connection and its TLS handshake are bounded by the same time; after that the
        // progress callback watches for bytes that stop moving.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(req.stall_timeout->count())));
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    for (const auto& [k, v] : req.headers) cleanup.h = curl_slist_append(cleanup.h, (k + ": " + v).c_str());
    if (req.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (req.method != "GET" && req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    else if (req.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (cleanup.h) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);

    t.last_progress = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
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

}  // namespace tarnik
