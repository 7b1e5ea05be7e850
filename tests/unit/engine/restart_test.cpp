// The restart rule with a fake clock: the pause before each restart, its cap, and when the rule
// gives up.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/restart.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using Time = RestartRule::TimePoint;

// Runs an engine that lives `lifetime` after each start: the pauses the rule asks for, until it
// gives up or `ends` ends have been seen.
std::vector<std::optional<Ms>> crash_loop(RestartRule& rule, Time& now, Ms lifetime, int ends) {
    std::vector<std::optional<Ms>> pauses;
    rule.started(now);
    for (int k = 0; k < ends; ++k) {
        now += lifetime;
        const auto pause = rule.after_end(now);
        pauses.push_back(pause);
        if (!pause) break;
        now += *pause;
        rule.started(now);
    }
    return pauses;
}

TEST(RestartRule, PausesDoubleFromOneSecondAndTheFifthStartWithinFiveMinutesIsTheLast) {
    RestartRule rule;
    Time now{};
    const auto pauses = crash_loop(rule, now, 100ms, 10);
    EXPECT_EQ(pauses, (std::vector<std::optional<Ms>>{1s, 2s, 4s, 8s, std::nullopt}));
    EXPECT_TRUE(rule.gave_up());
    // Given up is final, however long after.
    EXPECT_EQ(rule.after_end(now + 1h), std::nullopt);
}

TEST(RestartRule, PausesStopGrowingAtOneMinuteWhileStartsAreSpreadOut) {
    RestartRule rule;
    Time now{};
    // Two minutes a life: never five starts within five minutes, so the rule never gives up.
    const auto pauses = crash_loop(rule, now, 2min, 9);
    EXPECT_EQ(pauses, (std::vector<std::optional<Ms>>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    EXPECT_FALSE(rule.gave_up());
}

TEST(RestartRule, AnEngineThatRanAWholeWindowStartsOverAtTheFirstPause) {
    RestartRule rule;
    Time now{};
    EXPECT_EQ(crash_loop(rule, now, 10ms, 3), (std::vector<std::optional<Ms>>{1s, 2s, 4s}));
    // The fourth start ran for five minutes: its end is like a first one, and the earlier starts
    // have left the window.
    now += 5min;
    EXPECT_EQ(rule.after_end(now), Ms(1s));
    now += 1s;
    rule.started(now);
    EXPECT_EQ(rule.after_end(now + 10ms), Ms(2s));
}

TEST(RestartRule, CountsStartsWithinTheWindowOnly) {
    const struct {
        const char* name;
        std::vector<Ms> starts;  // since the first
        Ms end;                  // since the first
        bool restarts;
    } cases[] = {
        {"four starts in the window", {0s, 10s, 20s, 30s}, 40s, true},
        {"five starts in the window", {0s, 10s, 20s, 30s, 40s}, 50s, false},
        {"five starts, the first just out of the window", {0s, 10s, 20s, 30s, 40s}, 5min, true},
        {"five starts, the first just inside the window", {0s, 10s, 20s, 30s, 40s}, 5min - 1ms, false},
    };
    for (const auto& c : cases) {
        RestartRule rule;
        const Time t0{};
        for (Ms s : c.starts) rule.started(t0 + s);
        EXPECT_EQ(rule.after_end(t0 + c.end).has_value(), c.restarts) << c.name;
    }
}

TEST(RestartRule, TakesItsLimitsAsGiven) {
    RestartRule rule(RestartLimits{.first_delay = 10ms, .max_delay = 25ms, .max_starts = 3, .window = 1s});
    Time now{};
    EXPECT_EQ(crash_loop(rule, now, 1ms, 5), (std::vector<std::optional<Ms>>{10ms, 20ms, std::nullopt}));
}

}  // namespace
}  // namespace tarnik
