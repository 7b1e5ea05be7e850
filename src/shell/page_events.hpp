#pragma once
// Page events on their way from any thread to the page, and the events kept for the page until it
// listens. Toolkit-free, so the rules of waiting and holding are tested without a display.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnik {

struct PageEvent {
    std::string name;
    std::string literal;  // the message as a JSON string literal of ASCII characters
};

// Delivered in order and in batches, one script per batch, and the next batch waits until the
// page has run the last one: an engine that floods its output then fills this backlog, and the
// thread that emits waits (the engine reader, so the engine's own output pipe fills and its
// writes wait) instead of memory growing without bound or the window drowning in scripts.
//
// While the UI thread itself waits on something outside (a command's write to the engine), nobody
// delivers, and the thread the UI waits for may be the one that would wait here: an engine reads
// its input only once its output moves. So while the UI thread is away, emitters wait only at a
// much larger backlog.
class PageEventQueue {
public:
    // Bytes of waiting event messages at which a thread other than the UI thread waits to add.
    static constexpr std::size_t kBacklog = 1u << 20;
    // The same while the UI thread waits on something outside.
    static constexpr std::size_t kBacklogWhileUiAway = 64u << 20;
    // Bytes of event messages per delivery script.
    static constexpr std::size_t kBatch = 256u << 10;

    // Adds an event; true when the caller must schedule a delivery on the UI thread.
    bool add(PageEvent event, bool may_wait) {
        std::unique_lock<std::mutex> lock(m_);
        if (may_wait) room_.wait(lock, [&] { return bytes_ < (ui_away_ > 0 ? kBacklogWhileUiAway : kBacklog); });
        bytes_ += event.literal.size();
        events_.push_back(std::move(event));
        return !std::exchange(scheduled_, true);
    }

    // The UI thread starts (true) or ends (false) a wait on something outside.
    void ui_away(bool away) {
        {
            std::lock_guard<std::mutex> lock(m_);
            ui_away_ += away ? 1 : -1;
        }
        if (away) room_.notify_all();
    }

    // Takes the next batch, at least one event (UI thread).
    std::vector<PageEvent> take() {
        std::vector<PageEvent> batch;
        {
            std::lock_guard<std::mutex> lock(m_);
            scheduled_ = false;
            std::size_t size = 0;
            while (!events_.empty() && (batch.empty() || size + events_.front().literal.size() <= kBatch)) {
                size += events_.front().literal.size();
                batch.push_back(std::move(events_.front()));
                events_.pop_front();
            }
            bytes_ -= size;
        }
        room_.notify_all();
        return batch;
    }

    // Puts events back at the head of the queue, before everything queued after them.
    bool push_front(std::deque<PageEvent> events) {
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            bytes_ += it->literal.size();
            events_.push_front(std::move(*it));
        }
        return !events_.empty() && !std::exchange(scheduled_, true);
    }

    // A scheduled delivery found a batch still running; the batch's end delivers instead.
    void unschedule() {
        std::lock_guard<std::mutex> lock(m_);
        scheduled_ = false;
    }

    // Marks a delivery as scheduled unless one is or nothing waits; true when the caller must
    // schedule it.
    bool reschedule() {
        std::lock_guard<std::mutex> lock(m_);
        if (scheduled_ || events_.empty()) return false;
        scheduled_ = true;
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable room_;
    std::deque<PageEvent> events_;
    std::size_t bytes_ = 0;
    int ui_away_ = 0;
    bool scheduled_ = false;
};

// Marks the UI thread as away for as long as it lives.
class UiAway {
public:
    explicit UiAway(PageEventQueue& queue) : queue_(queue) { queue_.ui_away(true); }
    ~UiAway() { queue_.ui_away(false); }
    UiAway(const UiAway&) = delete;
    UiAway& operator=(const UiAway&) = delete;

private:
    PageEventQueue& queue_;
};

// An event that comes before the page listens for it: the engine says its status the moment it
// starts, while the page is still loading. It is kept until the page listens for that event,
// instead of being lost: of each name the latest kPerEvent events within kBytesPerEvent bytes,
// and always the latest one, whatever its size (it is the one the page needs).
class HeldEvents {
public:
    static constexpr std::size_t kPerEvent = 64;
    static constexpr std::size_t kBytesPerEvent = 4u << 20;

    void hold(PageEvent event) {
        auto& held = held_[event.name];
        held.bytes += event.literal.size();
        held.events.push_back(std::move(event));
        while (held.events.size() > 1 && (held.events.size() > kPerEvent || held.bytes > kBytesPerEvent)) {
            held.bytes -= held.events.front().literal.size();
            held.events.pop_front();
        }
    }

    // Takes the events held under `name`, oldest first.
    std::deque<PageEvent> release(std::string_view name) {
        auto it = held_.find(name);
        if (it == held_.end()) return {};
        auto events = std::move(it->second.events);
        held_.erase(it);
        return events;
    }

private:
    struct Held {
        std::deque<PageEvent> events;
        std::size_t bytes = 0;
    };
    std::map<std::string, Held, std::less<>> held_;
};

// Sends the queued events to the page, a batch per script, one batch at a time: the next batch
// goes once the page has run the last. Events whose name the page does not listen for yet are
// held until it does. The toolkit's part comes in through hooks. UI thread, but for `add`.
class EventBatcher {
public:
    struct Hooks {
        // Whether the page listens for this event now.
        std::function<bool(std::string_view event)> has_listener;
        // Runs a batch's script in the page; its end comes back through done(generation).
        std::function<void(std::string script, std::uint64_t generation)> run;
        // Asks for deliver() on the UI thread soon; callable from any thread.
        std::function<void()> schedule;
        // Should the page never report a batch's end, timed_out() after a while goes on without it.
        std::function<void()> arm_timer;
        std::function<void()> disarm_timer;
    };

    explicit EventBatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

    // Queues the event message `message` (its JSON text). The UI thread never waits for itself;
    // another thread waits while the page catches up (`may_wait`). Any thread.
    void add(std::string_view name, std::string_view message, bool may_wait);
    // Sends the next batch, unless the last one is still running.
    void deliver();
    // The page has run the batch of `generation`; a late end of a batch given up on is ignored.
    void done(std::uint64_t generation);
    // No end came for the running batch: delivery goes on.
    void timed_out() { done(generation_); }
    // The page listens for `event` now: the events held for it go first.
    void release_held(std::string_view event);
    // Marks the UI thread as away while it waits on something outside (see PageEventQueue).
    PageEventQueue& queue() { return queue_; }

private:
    Hooks hooks_;
    PageEventQueue queue_;
    HeldEvents held_;
    bool in_flight_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace tarnik
