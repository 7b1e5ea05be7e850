#pragma once
// The pages the loopback listener answers the browser with once it has come back.
#include <string>
#include <string_view>

namespace tarnik {

// "ko", "ja", "zh" or "en" for an Accept-Language value: its first entry, trimmed and
// lower-cased, is matched on its first two letters; anything shorter than two is "en".
std::string_view page_language(std::string_view accept_language);

// The complete UTF-8 HTML document saying that the sign-in is complete, in the language that
// page_language picks for the request's Accept-Language (or "" without that header).
std::string oauth_done_page(std::string_view accept_language);

// The same document for a browser that came back without a code (the user declined, or the
// provider refused): it says that the sign-in was not completed and that the user can go back to
// TARNIK, and shows a cross where the done page has its check.
std::string oauth_not_completed_page(std::string_view accept_language);

}  // namespace tarnik
