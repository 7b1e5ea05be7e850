#pragma once
// An ordered channel between threads. Closing it lets the receiver drain what is queued and then
// see the end. It is unbounded unless made with a capacity: then a sender waits while the items
// queued weigh that much or more, so a fast producer is held back by a slow consumer instead of
// growing memory without bound.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnik {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

    // False when the channel is already closed (also when it closes while the sender waits). An
    // item is let in whenever the queue weighs less than the capacity, however heavy the item.
    bool send(T value, std::size_t weight = 1) {
        {
            std::unique_lock<std::mutex> g(m_);
            space_.wait(g, [&] { return closed_ || weight_ < capacity_; });
            if (closed_) return false;
            weight_ += weight;
            q_.emplace_back(std::move(value), weight);
        }
        cv_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
        }
        cv_.notify_all();
        space_.notify_all();
    }

    // Blocks until a value arrives; nullopt once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !q_.empty() || closed_; });
        return pop_locked(g);
    }

    // Like receive, but gives up after `timeout`; `timed_out` tells the two nullopt cases apart.
    std::optional<T> receive_for(std::chrono::milliseconds timeout, bool& timed_out) {
        std::unique_lock<std::mutex> g(m_);
        timed_out = !cv_.wait_for(g, timeout, [&] { return !q_.empty() || closed_; });
        return pop_locked(g);
    }

private:
    std::optional<T> pop_locked(std::unique_lock<std::mutex>& g) {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front().first);
        const bool was_full = weight_ >= capacity_;
        weight_ -= q_.front().second;
        q_.pop_front();
        g.unlock();
        if (was_full) space_.notify_all();
        return v;
    }

    const std::size_t capacity_;
    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable space_;
    std::deque<std::pair<T, std::size_t>> q_;
    std::size_t weight_ = 0;
    bool closed_ = false;
};

}  // namespace tarnik
