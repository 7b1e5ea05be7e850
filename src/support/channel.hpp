#pragma once
// An ordered, unbounded channel between threads. Closing it lets the receiver drain what is
// queued and then see the end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tarnik {

template <class T>
class Channel {
public:
    // False when the channel is already closed.
    bool send(T value) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_) return false;
            q_.push_back(std::move(value));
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
    }

    // Blocks until a value arrives; nullopt once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !q_.empty() || closed_; });
        return pop_locked();
    }

    // Like receive, but gives up after `timeout`; `timed_out` tells the two nullopt cases apart.
    std::optional<T> receive_for(std::chrono::milliseconds timeout, bool& timed_out) {
        std::unique_lock<std::mutex> g(m_);
        timed_out = !cv_.wait_for(g, timeout, [&] { return !q_.empty() || closed_; });
        return pop_locked();
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace tarnik
