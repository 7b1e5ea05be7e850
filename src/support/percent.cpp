#include "support/percent.hpp"

namespace tarnik {

std::string percent_encode(std::string_view bytes) { return std::string(bytes); }
std::string percent_decode(std::string_view text) { return std::string(text); }

}  // namespace tarnik
