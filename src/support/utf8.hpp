#pragma once
#include <string>
#include <string_view>

namespace tarnik {

bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnik
