// A minisign public key as the build setting holds it: parse_public_key.
#include <string>

#include "fuzz_check.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const std::string_view text = fuzz::as_text(data, size);
    const auto key = parse_public_key(text);
    if (!key) return 0;
    // A key reads from exactly one text (white space around it aside).
    std::vector<std::uint8_t> packed = {'E', 'd'};
    packed.insert(packed.end(), key->key_id.begin(), key->key_id.end());
    packed.insert(packed.end(), key->key.begin(), key->key.end());
    FUZZ_CHECK(base64_encode(packed) == trim_unicode_space(text));
    return 0;
}
