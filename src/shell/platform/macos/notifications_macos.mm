// System notifications on macOS: UNUserNotificationCenter. The user is asked for permission when
// the first notification is due, not at the start: a launcher that never needs to speak up never
// asks. A click on a notification (its default action) shows the window.
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <deque>
#include <memory>
#include <utility>

#include "shell/notifications.hpp"

#if !__has_feature(objc_arc)
#error "notifications_macos.mm must be built with -fobjc-arc"
#endif

namespace tarnik {
namespace {

// What the center's callbacks, which come on queues of its own, share with the poster. Touched on
// the main thread only.
struct NoticeState {
    std::function<void()> on_click;
    enum class Permission { not_asked, asking, granted, refused } permission = Permission::not_asked;
    std::deque<Notice> waiting;  // due while the user is being asked
};

NSString* ns_string(const std::string& text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return s != nil ? s : @"";
}

void deliver(const Notice& notice) {
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = ns_string(notice.title);
    content.body = ns_string(notice.body);
    // No trigger: shown at once.
    UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                                                          content:content
                                                                          trigger:nil];
    [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request withCompletionHandler:nil];
}

}  // namespace
}  // namespace tarnik

// The center's delegate: the user's click on one of ours, and our notifications shown even while
// the app is the active one (the window is hidden then, and nothing else would say it).
@interface TarnikNotificationDelegate : NSObject <UNUserNotificationCenterDelegate>
@property(nonatomic, assign) std::shared_ptr<tarnik::NoticeState> state;
@end

@implementation TarnikNotificationDelegate

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
    (void)center;
    if ([response.actionIdentifier isEqualToString:UNNotificationDefaultActionIdentifier]) {
        std::shared_ptr<tarnik::NoticeState> state = self.state;
        dispatch_async(dispatch_get_main_queue(), ^{
          if (state && state->on_click) state->on_click();
        });
    }
    completionHandler();
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
    (void)center;
    (void)notification;
    completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
}

@end

namespace tarnik {
namespace {

class MacNotifications final : public Notifications {
public:
    explicit MacNotifications(NotificationsConfig config) : state_(std::make_shared<NoticeState>()) {
        state_->on_click = std::move(config.on_click);
        delegate_ = [[TarnikNotificationDelegate alloc] init];
        delegate_.state = state_;
        // The center keeps its delegate weakly; this object keeps it alive.
        [UNUserNotificationCenter currentNotificationCenter].delegate = delegate_;
    }

    ~MacNotifications() override {
        UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
        if (center.delegate == delegate_) center.delegate = nil;
    }

    void post(const Notice& notice) override {
        using Permission = NoticeState::Permission;
        switch (state_->permission) {
            case Permission::granted:
                return deliver(notice);
            case Permission::refused:
                return;
            case Permission::asking:
                state_->waiting.push_back(notice);
                return;
            case Permission::not_asked:
                break;
        }
        state_->permission = Permission::asking;
        state_->waiting.push_back(notice);
        std::shared_ptr<NoticeState> state = state_;
        [[UNUserNotificationCenter currentNotificationCenter]
            requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                          completionHandler:^(BOOL granted, NSError* error) {
                            (void)error;
                            dispatch_async(dispatch_get_main_queue(), ^{
                              state->permission = granted ? Permission::granted : Permission::refused;
                              auto waiting = std::exchange(state->waiting, {});
                              if (granted)
                                  for (const auto& due : waiting) deliver(due);
                            });
                          }];
    }

private:
    std::shared_ptr<NoticeState> state_;
    TarnikNotificationDelegate* delegate_ = nil;
};

}  // namespace

std::unique_ptr<Notifications> create_notifications(NotificationsConfig config) {
    return std::make_unique<MacNotifications>(std::move(config));
}

}  // namespace tarnik
