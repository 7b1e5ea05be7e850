// Base64 text from outside (the signature in the manifest, the lines of a .minisig file, the
// public key): base64_decode_strict, with the encoders as its counterpart.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const std::string_view text = fuzz::as_text(data, size);

    // Decoding is strict, so a decoded text is the one canonical encoding of its bytes.
    const auto decoded = base64_decode_strict(text);
    if (decoded) {
        FUZZ_CHECK(base64_encode(*decoded) == text);
    } else {
        const std::string& e = decoded.error().text;
        FUZZ_CHECK(e.starts_with("Invalid symbol ") || e.starts_with("Invalid last symbol ") ||
                   e.starts_with("Invalid input length: ") || e == "Invalid padding");
    }

    // Any bytes survive an encoding and decoding unchanged.
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string encoded = base64_encode(bytes);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    const auto back = base64_decode_strict(encoded);
    FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

    // The URL-safe form is the same encoding with "-" and "_" and without padding.
    std::string url = base64_url_nopad(bytes);
    for (char& ch : url) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    FUZZ_CHECK(url == unpadded);
    return 0;
}
