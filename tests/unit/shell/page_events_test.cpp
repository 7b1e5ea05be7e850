#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/page_events.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;

PageEvent event_of(std::string name, std::size_t size, char fill = 'x') {
    return {std::move(name), std::string(size, fill)};
}

TEST(PageEventQueue, AnEmitterWaitsAtAFullBacklogUntilTheUiThreadIsAwayOnACommand) {
    PageEventQueue queue;
    queue.add(event_of("engine-status", PageEventQueue::kBacklog), /*may_wait=*/false);
    // The engine reader, with the backlog full.
    auto added = std::async(std::launch::async, [&] { queue.add(event_of("engine-status", 100), /*may_wait=*/true); });
    EXPECT_EQ(added.wait_for(200ms), std::future_status::timeout) << "a full backlog holds the emitter back";
    // The UI thread now waits for the engine to take a command; the engine takes it only once its
    // output moves, so the reader must not wait for the UI thread.
    {
        UiAway away(queue);
        ASSERT_EQ(added.wait_for(10s), std::future_status::ready) << "the emitter still waits for the absent UI thread";
        for (int i = 0; i < 8; ++i) queue.add(event_of("engine-status", PageEventQueue::kBacklog), /*may_wait=*/true);
    }
    // Back on the UI thread, delivering catches up before the emitter goes on.
    auto later = std::async(std::launch::async, [&] { queue.add(event_of("engine-status", 100), /*may_wait=*/true); });
    EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
    while (!queue.take().empty()) {}
    EXPECT_EQ(later.wait_for(10s), std::future_status::ready);
}

TEST(HeldEvents, EventsBeforeThePageListensAreKeptNewestFirstWithinACountAndASizePerName) {
    struct Case {
        const char* what;
        std::size_t count, size;
        std::size_t kept;
    };
    const Case cases[] = {
        {"small events: the latest 64", 100, 100, HeldEvents::kPerEvent},
        {"1 MiB events: the latest within 4 MiB", 10, (1u << 20) - 16, 4},
        {"one event over the size: kept, it is the newest", 1, 8u << 20, 1},
        {"events over the size: only the newest", 3, 5u << 20, 1},
    };
    for (const auto& c : cases) {
        HeldEvents held;
        for (std::size_t i = 0; i < c.count; ++i)
            held.hold({"engine-status", std::to_string(i) + std::string(c.size, 'p')});
        held.hold({"engine-org-select", "other"});
        const auto events = held.release("engine-status");
        ASSERT_EQ(events.size(), c.kept) << c.what;
        for (std::size_t k = 0; k < c.kept; ++k)
            EXPECT_TRUE(events[k].literal.starts_with(std::to_string(c.count - c.kept + k) + "p")) << c.what;
        EXPECT_TRUE(held.release("engine-status").empty()) << "released once";
        EXPECT_EQ(held.release("engine-org-select").size(), 1u) << "each name is held on its own";
    }
}

}  // namespace
}  // namespace tarnik

namespace tarnik {
namespace {

// The batching of page events with the page stood in for: a script "runs" when the test says so.
struct FakePage {
    std::vector<std::string> listening;
    std::vector<std::pair<std::string, std::uint64_t>> scripts;  // each batch sent, with its generation
    int scheduled = 0;
    bool timer = false;
    EventBatcher batcher{{
        .has_listener = [this](std::string_view e) { return std::ranges::find(listening, e) != listening.end(); },
        .run = [this](std::string script,
                      std::uint64_t generation) { scripts.emplace_back(std::move(script), generation); },
        .schedule = [this] { ++scheduled; },
        .arm_timer = [this] { timer = true; },
        .disarm_timer = [this] { timer = false; },
    }};
    // Runs the deliveries that were asked for, as the UI thread's queue would.
    void run_scheduled() {
        while (scheduled > 0) {
            --scheduled;
            batcher.deliver();
        }
    }
};

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(EventBatcher, OneBatchAtATimeTheNextOnceThePageHasRunTheLast) {
    FakePage page;
    page.listening = {"engine-status"};
    page.batcher.add("engine-status", R"({"n":1})", false);
    page.batcher.add("engine-status", R"({"n":2})", false);
    page.run_scheduled();
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(count(page.scripts[0].first, "d("), 2u) << "both events in one script";
    EXPECT_TRUE(page.timer) << "a batch the page never reports still times out";
    // More come while the batch runs: they wait for its end.
    page.batcher.add("engine-status", R"({"n":3})", false);
    page.run_scheduled();
    EXPECT_EQ(page.scripts.size(), 1u);
    page.batcher.done(page.scripts[0].second + 7);  // not the running batch's end
    EXPECT_EQ(page.scripts.size(), 1u);
    page.batcher.done(page.scripts[0].second);
    ASSERT_EQ(page.scripts.size(), 2u);
    EXPECT_NE(page.scripts[1].first.find("3"), std::string::npos);
    // A batch whose end never comes is given up on: delivery goes on.
    page.batcher.add("engine-status", R"({"n":4})", false);
    page.batcher.timed_out();
    page.run_scheduled();
    ASSERT_EQ(page.scripts.size(), 3u);
    // The late end of the batch given up on changes nothing.
    page.batcher.done(page.scripts[1].second);
    EXPECT_EQ(page.scripts.size(), 3u);
}

TEST(EventBatcher, EventsThePageDoesNotListenForYetAreHeldAndGoFirstOnceItListens) {
    FakePage page;
    page.batcher.add("engine-status", R"({"early":true})", false);
    page.run_scheduled();
    EXPECT_TRUE(page.scripts.empty()) << "nothing is sent to a page that does not listen";
    page.listening = {"engine-status"};
    page.batcher.add("engine-status", R"({"late":true})", false);
    page.batcher.release_held("engine-status");
    page.run_scheduled();
    ASSERT_EQ(page.scripts.size(), 1u);
    const std::string& script = page.scripts[0].first;
    ASSERT_NE(script.find("early"), std::string::npos);
    EXPECT_LT(script.find("early"), script.find("late")) << "the held event goes first";
}

}  // namespace
}  // namespace tarnik
