#pragma once
// Small fakes of the shell and of the engine's stdin, shared by the unit tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/shell_port.hpp"
#include "support/process.hpp"

namespace tarnik::testing {

class FakeShell : public ShellPort {
public:
    bool emit(std::string_view event, const Json& payload) override {
        std::lock_guard<std::mutex> g(m);
        events.emplace_back(std::string(event), payload);
        changed.notify_all();
        if (failing_emits == 0) return true;
        --failing_emits;
        return false;
    }
    void request_exit(int status) override {
        std::lock_guard<std::mutex> g(m);
        exits.push_back(status);
        changed.notify_all();
    }
    // Waits until `done()` holds, checked under the lock at each event and exit; false when
    // `limit` passed first.
    template <class Done>
    bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(m);
        return changed.wait_for(g, limit, done);
    }
    std::size_t count(std::string_view event) {  // call with `m` held (inside wait_until) or after
        std::size_t n = 0;
        for (const auto& e : events) n += e.first == event;
        return n;
    }
    std::optional<std::string> pick_folder(const std::string& title) override {
        std::lock_guard<std::mutex> g(m);
        picker_titles.push_back(title);
        return folder_answer;
    }
    void release_instance_guard() override { ++guard_releases; }

    std::mutex m;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<int> exits;
    std::vector<std::string> picker_titles;
    std::optional<std::string> folder_answer;
    int failing_emits = 0;  // so many of the next events cannot be delivered (they are still recorded)
    int guard_releases = 0;
};

// Records what is written; fails every write with `error` when it is set.
class RecordingStdin : public ChildStdin {
public:
    explicit RecordingStdin(std::vector<std::string>* sink, std::optional<std::string> error = std::nullopt)
        : sink_(sink), error_(std::move(error)) {}
    Status write_all(std::string_view bytes) override {
        if (error_) return fail(*error_);
        sink_->emplace_back(bytes);
        return {};
    }

private:
    std::vector<std::string>* sink_;
    std::optional<std::string> error_;
};

}  // namespace tarnik::testing
