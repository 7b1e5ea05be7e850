#include "shell/page_events.hpp"

#include "shell/bridge.hpp"

namespace tarnik {

void EventBatcher::add(std::string_view name, std::string_view message, bool may_wait) {
    PageEvent event{std::string(name), {}};
    append_ascii_string_literal(event.literal, message);
    if (queue_.add(std::move(event), may_wait)) hooks_.schedule();
}

void EventBatcher::deliver() {
    if (in_flight_) {
        queue_.unschedule();  // the running batch's end delivers the next one
        return;
    }
    auto batch = queue_.take();
    std::string script = "if(window.__TARNIK__){const d=window.__TARNIK__.__deliver;";
    bool any = false;
    for (auto& event : batch) {
        if (!hooks_.has_listener(event.name)) {
            held_.hold(std::move(event));
            continue;
        }
        script += "d(";
        script += event.literal;
        script += ");";
        any = true;
    }
    script += '}';
    if (!any) {
        if (queue_.reschedule()) hooks_.schedule();
        return;
    }
    in_flight_ = true;
    hooks_.run(std::move(script), generation_);
    hooks_.arm_timer();
}

void EventBatcher::done(std::uint64_t generation) {
    if (!in_flight_ || generation != generation_) return;
    ++generation_;
    hooks_.disarm_timer();
    in_flight_ = false;
    if (queue_.reschedule()) deliver();
}

void EventBatcher::release_held(std::string_view event) {
    auto events = held_.release(event);
    if (events.empty()) return;
    if (queue_.push_front(std::move(events))) hooks_.schedule();
}

}  // namespace tarnik
