#pragma once
// Value-or-failure: the failure carries its reason, the exact text the page will show, and its
// cause for the log (support/failure.hpp).
#include <expected>
#include <string>

#include "support/failure.hpp"

namespace tarnik {

template <class T>
using Result = std::expected<T, Failure>;

using Status = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }
inline std::unexpected<Failure> fail(std::string text) { return std::unexpected<Failure>(Failure(std::move(text))); }
inline std::unexpected<Failure> fail(const char* text) { return std::unexpected<Failure>(Failure(text)); }
inline std::unexpected<Failure> fail(Reason reason, std::string text, std::string cause = {}) {
    return std::unexpected<Failure>(Failure(reason, std::move(text), std::move(cause)));
}

}  // namespace tarnik
