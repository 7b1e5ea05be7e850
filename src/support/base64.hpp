#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tarnik {

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64_url_nopad(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding of the standard alphabet: canonical "=" padding required, no white space,
// unused trailing bits must be zero. Error texts:
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid input length: {symbols}"
//   "Invalid padding"
Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace tarnik
