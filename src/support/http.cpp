#include "support/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tarnik {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string body;
    bool got_headers = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->got_headers = true;
    t->body.append(data, size * n);
    return size * n;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->got_headers = true;
    return size * n;
}

}  // namespace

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
    if (curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
        return fail("builder error for url (" + req.url + ")");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (req.total_timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
    for (const auto& [k, v] : req.headers) cleanup.h = curl_slist_append(cleanup.h, (k + ": " + v).c_str());
    if (req.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (req.method != "GET" && req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    else if (req.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (cleanup.h) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);

    const CURLcode rc = curl_easy_perform(curl);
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
