// The sign-in back end's answer to the code exchange, whatever its status: sign_in_result_from.
#include <string>

#include "fuzz_check.hpp"
#include "signin/exchange.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const auto result = sign_in_result_from(fuzz::as_text(data, size));
    if (result) {
        // Exactly "email", "jwt" and "name", all strings, whatever else the answer held.
        FUZZ_CHECK(result->is_object() && result->size() == 3);
        for (const char* key : {"email", "jwt", "name"}) FUZZ_CHECK(result->at(key).is_string());
        FUZZ_CHECK(is_valid_utf8(to_compact(*result)));
    } else {
        // The page shows the text as it is. (It is empty only when the back end's own "error" is.)
        FUZZ_CHECK(is_valid_utf8(result.error()));
    }
    return 0;
}
