#pragma once
#include <string>
#include <string_view>

namespace tarnik {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes);

// Decodes "%XX" (two hex digits) only; everything else, "+" included, stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tarnik
