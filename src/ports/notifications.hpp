#pragma once
// System notifications as the app asks for them; each platform's shell posts them its own way.
#include <string>

namespace tarnik {

struct Notice {
    std::string title;
    std::string body;
    std::string open_label;  // the notification's one action, which shows the window
};

class Notifications {
public:
    virtual ~Notifications() = default;
    // Posts `notice`; a click on it (or its action) shows the window. UI thread. A system that
    // shows no notifications (none allowed, no notification server) drops it.
    virtual void post(const Notice& notice) = 0;
};

}  // namespace tarnik
