#pragma once
// What only the libcurl backend of the HTTP client has (the one built on Linux): a way to see how
// a request behaves on a libcurl that lacks an option.
#include <functional>

#include "support/http.hpp"
#include "support/result.hpp"

#if defined(__APPLE__)
#error "the HTTP client on macOS is NSURLSession (http_macos.mm); libcurl is not built there"
#endif

namespace tarnik {

// The same as http_send, acting as a libcurl that refuses every option `refuse` names (by its
// CURLoption number).
Result<HttpResponse> http_send_refusing(const HttpRequest& request, const std::function<bool(int option)>& refuse);

}  // namespace tarnik
