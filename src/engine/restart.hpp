#pragma once
// When an engine that ended unexpectedly is started again: after a pause that starts at one
// second and doubles with each restart up to a minute, and not at all once it has been started
// five times within five minutes - an engine that keeps failing is not hammered for ever. The
// rule keeps no clock of its own: each call is given the time, so it is tested with a fake clock.
#include <chrono>
#include <deque>
#include <optional>

namespace tarnik {

struct RestartLimits {
    std::chrono::milliseconds first_delay{1'000};
    std::chrono::milliseconds max_delay{60'000};
    // After this many starts within `window`, an end is final.
    int max_starts = 5;
    std::chrono::milliseconds window{300'000};
};

class RestartRule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit RestartRule(RestartLimits limits = {}) : limits_(limits), next_delay_(limits.first_delay) {}

    // The engine was started (or a start was tried) at `now`.
    void started(TimePoint now);

    // The engine ended unexpectedly at `now`: how long to wait before starting it again, or
    // nothing when it is not started again. An engine that ran for a whole window before it
    // ended starts over at the first delay. Once given up, it stays given up.
    std::optional<std::chrono::milliseconds> after_end(TimePoint now);

    bool gave_up() const { return gave_up_; }

private:
    RestartLimits limits_;
    std::deque<TimePoint> starts_;  // within the window, oldest first
    std::chrono::milliseconds next_delay_;
    bool gave_up_ = false;
};

}  // namespace tarnik
