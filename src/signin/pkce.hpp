#pragma once
// The PKCE pieces of a sign-in attempt (RFC 7636, method S256).
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnik {

// The unreserved characters of RFC 7636, in this order (66 of them).
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// `length` characters, each drawn uniformly and independently from kVerifierAlphabet by a
// cryptographically secure generator, without modulo bias.
std::string rand_string(std::size_t length);

// URL-safe Base64 without padding of SHA-256 of the verifier's bytes: 43 characters.
std::string code_challenge(std::string_view verifier);

}  // namespace tarnik
