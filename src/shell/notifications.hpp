#pragma once
// Posting system notifications. Each platform posts them its own way (platform/*).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ports/notifications.hpp"

namespace tarnik {

struct NotificationsConfig {
    std::string app_name;
    std::vector<unsigned char> rgba;  // 32 x 32, shown with each notification where the system does
    std::function<void()> on_click;   // runs on the UI thread when the user clicks one of ours
};

// Never fails: until the system can take notifications (the session bus is reached), they wait;
// where it cannot at all, they are dropped. UI thread.
std::unique_ptr<Notifications> create_notifications(NotificationsConfig config);

}  // namespace tarnik
