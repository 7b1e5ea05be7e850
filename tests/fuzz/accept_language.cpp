// The Accept-Language header of the request that comes back to the loopback listener: it picks
// the language of the page the browser is answered with.
#include <string>

#include "fuzz_check.hpp"
#include "signin/done_page.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const std::string_view header = fuzz::as_text(data, size);

    const std::string_view language = page_language(header);
    FUZZ_CHECK(language == "ko" || language == "ja" || language == "zh" || language == "en");

    // The header picks a language and nothing more: none of it reaches the page.
    const std::string page = oauth_done_page(header);
    FUZZ_CHECK(page == oauth_done_page(language));
    FUZZ_CHECK(page.find("<html lang=\"" + std::string(language) + "\"") != std::string::npos);
    FUZZ_CHECK(is_valid_utf8(page));
    return 0;
}
