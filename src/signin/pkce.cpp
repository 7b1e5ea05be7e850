#include "signin/pkce.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "support/base64.hpp"
#include "support/digest.hpp"

namespace tarnik {

std::string rand_string(std::size_t length) {
    // sodium_init is idempotent and thread-safe; without a working entropy source there is no
    // safe verifier to make, so a failure here ends the process rather than weakening the flow.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        // randombytes_uniform rejects the biased tail of the 32-bit range itself.
        out += kVerifierAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kVerifierAlphabet.size()))];
    return out;
}

std::string code_challenge(std::string_view verifier) {
    const auto digest = sha256(verifier);
    if (!digest) std::abort();  // SHA-256 of bytes in memory does not fail
    return base64_url_nopad(*digest);
}

}  // namespace tarnik
