#include "engine/restart.hpp"

#include <algorithm>

namespace tarnik {

void RestartRule::started(TimePoint now) { starts_.push_back(now); }

std::optional<std::chrono::milliseconds> RestartRule::after_end(TimePoint now) {
    if (gave_up_) return std::nullopt;
    const bool ran_whole_window = !starts_.empty() && now - starts_.back() >= limits_.window;
    while (!starts_.empty() && now - starts_.front() >= limits_.window) starts_.pop_front();
    if (static_cast<int>(starts_.size()) >= limits_.max_starts) {
        gave_up_ = true;
        return std::nullopt;
    }
    if (ran_whole_window) next_delay_ = limits_.first_delay;
    const auto delay = next_delay_;
    next_delay_ = std::min(next_delay_ * 2, limits_.max_delay);
    return delay;
}

}  // namespace tarnik
