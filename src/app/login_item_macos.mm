// Opening at login on macOS. From macOS 13 the app itself is the login item (SMAppService's main
// app service): the system lists it under Login Items, where the user may switch it off too, and
// follows the bundle wherever it is moved. Before macOS 13 a per-user LaunchAgent opens the bundle
// at login; it names the bundle by its path, so it is written anew when the bundle has moved.
#include "app/login_item.hpp"

#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/process.hpp"
#include "tarnik/build_settings.hpp"
#include "update/place.hpp"

namespace tarnik {

namespace {

std::string text_of(NSError* error) {
    if (error == nil) return "unknown error";
    const char* text = error.localizedDescription.UTF8String;
    return text != nullptr ? text : "unknown error";
}

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

class MainAppLoginItem final : public LoginItem {
public:
    LoginItemState state() const override {
        if (@available(macOS 13.0, *)) {
            switch (SMAppService.mainAppService.status) {
                case SMAppServiceStatusEnabled:
                    return LoginItemState::on;
                case SMAppServiceStatusRequiresApproval:
                    return LoginItemState::needs_approval;
                default:
                    return LoginItemState::off;
            }
        }
        return LoginItemState::off;
    }
    Status set(bool on) override {
        if (@available(macOS 13.0, *)) {
            NSError* error = nil;
            SMAppService* service = SMAppService.mainAppService;
            const BOOL done = on ? [service registerAndReturnError:&error] : [service unregisterAndReturnError:&error];
            if (!done) return fail(text_of(error));
            return {};
        }
        return fail("login items need macOS 13");
    }
    // The system keeps the app by its identity, not by its path.
    Status follow_move() override { return {}; }
    void open_approval_settings() override {
        if (@available(macOS 13.0, *)) [SMAppService openSystemSettingsLoginItems];
    }
};

// ~/Library/LaunchAgents/ID.plist: runs `/usr/bin/open BUNDLE --args kLoginStartArgument` once at
// each login. launchd reads it at the next login; nothing is loaded now.
class LaunchAgentLoginItem final : public LoginItem {
public:
    LaunchAgentLoginItem(std::string plist, std::string bundle)
        : plist_(std::move(plist)), bundle_(std::move(bundle)) {}

    LoginItemState state() const override { return named().has_value() ? LoginItemState::on : LoginItemState::off; }
    Status set(bool on) override {
        if (!on) {
            if (::unlink(plist_.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
            return {};
        }
        NSDictionary* agent = @{
            @"Label" : ns(std::string(kAppIdentifier)),
            @"ProgramArguments" : @[ @"/usr/bin/open", ns(bundle_), @"--args", ns(std::string(kLoginStartArgument)) ],
            @"RunAtLoad" : @YES,
            @"LimitLoadToSessionType" : @"Aqua",
        };
        NSError* error = nil;
        NSData* data = [NSPropertyListSerialization dataWithPropertyList:agent
                                                                  format:NSPropertyListXMLFormat_v1_0
                                                                 options:0
                                                                   error:&error];
        if (data == nil) return fail(text_of(error));
        [[NSFileManager defaultManager] createDirectoryAtPath:ns(plist_).stringByDeletingLastPathComponent
                                  withIntermediateDirectories:YES
                                                   attributes:nil
                                                        error:nil];
        return write_file_atomically(plist_, std::string_view(static_cast<const char*>(data.bytes), data.length), 0644);
    }
    Status follow_move() override {
        const auto bundle = named();
        if (!bundle || *bundle == bundle_) return {};
        return set(true);
    }

private:
    // The bundle an agent of ours opens; none when there is none, or it was switched off.
    std::optional<std::string> named() const {
        NSDictionary* agent = [NSDictionary dictionaryWithContentsOfURL:[NSURL fileURLWithPath:ns(plist_)] error:nil];
        if (agent == nil || [agent[@"Disabled"] isEqual:@YES]) return std::nullopt;
        NSArray* args = agent[@"ProgramArguments"];
        if (![args isKindOfClass:[NSArray class]] || args.count != 4 || ![args[1] isKindOfClass:[NSString class]])
            return std::nullopt;
        return std::string([args[1] UTF8String]);
    }
    std::string plist_;
    std::string bundle_;
};

}  // namespace

std::unique_ptr<LoginItem> system_login_item() {
    if (@available(macOS 13.0, *)) return std::make_unique<MainAppLoginItem>();
    const char* home = std::getenv("HOME");
    auto executable = current_exe_path();
    if (home == nullptr || home[0] != '/' || !executable) return nullptr;
    auto bundle = running_bundle_of(*executable);
    if (!bundle) return nullptr;
    return std::make_unique<LaunchAgentLoginItem>(
        std::string(home) + "/Library/LaunchAgents/" + std::string(kAppIdentifier) + ".plist", bundle->string());
}

}  // namespace tarnik
