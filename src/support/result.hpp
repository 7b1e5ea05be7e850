#pragma once
// Value-or-error: the error is the exact text the page will show.
#include <expected>
#include <string>

namespace tarnik {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace tarnik
