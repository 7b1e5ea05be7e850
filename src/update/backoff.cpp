#include "update/backoff.hpp"

#include "support/utf8.hpp"

namespace tarnik {

bool UpdateBackoff::allows(std::string_view version) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !failed_.contains(trim_unicode_space(version));
}

void UpdateBackoff::failed(std::string_view version) {
    std::lock_guard<std::mutex> guard(mutex_);
    failed_.emplace(trim_unicode_space(version));
}

UpdateBackoff& update_backoff() {
    static UpdateBackoff backoff;
    return backoff;
}

}  // namespace tarnik
