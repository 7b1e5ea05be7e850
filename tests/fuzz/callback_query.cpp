// The request target the browser (or anything else on this machine) sends to the loopback
// listener: callback_code reads the authorisation code out of it.
#include <string>

#include "fuzz_check.hpp"
#include "signin/callback_listener.hpp"
#include "support/percent.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const std::string_view target = fuzz::as_text(data, size);

    // The code is either valid UTF-8 once decoded, or the raw value as it stood in the target.
    const std::string code = callback_code(target);
    FUZZ_CHECK(code.size() <= target.size());
    FUZZ_CHECK(is_valid_utf8(code) || target.find(code) != std::string_view::npos);

    // Any bytes, percent-encoded into a redirect, come back as they were (when they are text).
    const std::string sent = "/?state=x&code=" + percent_encode(target) + "&scope=email";
    const std::string back = callback_code(sent);
    if (is_valid_utf8(target))
        FUZZ_CHECK(back == target);
    else
        FUZZ_CHECK(back == percent_encode(target));
    return 0;
}
