// macOS: the AppKit pieces that wxWidgets leaves to the application.
#import <Cocoa/Cocoa.h>
#import <CoreServices/CoreServices.h>
#import <WebKit/WebKit.h>

#include <wx/app.h>
#include <wx/event.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shell/drag_press.hpp"
#include "shell/platform/platform.hpp"

#if !__has_feature(objc_arc)
#error "platform_macos.mm must be built with -fobjc-arc"
#endif

// The application menu's Quit, the Dock's Quit and the system's quit at log-out or shut-down all
// ask for the shell's orderly exit, as the tray's quit item does: the request goes through the
// shell's queue, ends a folder picker that is open, and the event loop ends once.
// (-[NSApplication terminate:] would call exit() while the launcher's worker threads still run.)
@interface TarnikQuitTarget : NSObject
@property(nonatomic, copy) void (^request)(void);
- (void)quit:(id)sender;
- (void)handleQuitEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply;
@end

@implementation TarnikQuitTarget
- (void)quit:(id)sender {
    (void)sender;
    if (self.request != nil) self.request();
}
// The Dock's Quit and loginwindow (log-out, restart, shut-down) send the Quit Application Apple
// event, whose default handler calls -terminate:. Answering it with the orderly exit ends the
// process soon after, which is what the sender waits for.
- (void)handleQuitEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply {
    (void)event;
    (void)reply;
    if (self.request != nil) self.request();
}
@end

// The folder picker's panel while it is shown as a sheet, and what gets its answer.
@interface TarnikFolderSheet : NSObject
@property(nonatomic, strong) NSOpenPanel* panel;
@property(nonatomic, weak) NSWindow* window;
@end

@implementation TarnikFolderSheet
@end

// Passes each message the page posts to window.webkit.messageHandlers.<name> on as text; WebKit
// calls it on the main thread.
@interface TarnikScriptMessages : NSObject <WKScriptMessageHandler> {
@public
    std::function<void(const std::string&)> deliver_;
}
@end

@implementation TarnikScriptMessages
- (void)userContentController:(WKUserContentController*)controller didReceiveScriptMessage:(WKScriptMessage*)message {
    (void)controller;
    id body = message.body;
    NSString* text = [body isKindOfClass:[NSString class]] ? (NSString*)body : [NSString stringWithFormat:@"%@", body];
    const char* utf8 = text.UTF8String;
    if (utf8 != nullptr && deliver_) deliver_(std::string(utf8));
}
@end

namespace tarnik::platform {

namespace {

// Menu items and the Apple event manager hold their targets weakly; this one lives as long as the
// process.
TarnikQuitTarget* g_quit_target = nil;

// The folder picker's sheet while it is open (UI thread only).
TarnikFolderSheet* g_folder_sheet = nil;

// The window's latest left-button press, kept by an event monitor for start_window_drag (UI
// thread only). The monitor and the activity below live as long as the process.
tarnik::DragPress<NSEvent*> g_press;
id g_press_monitor = nil;
id<NSObject> g_no_app_nap = nil;

NSString* ns_string(std::string_view text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return s != nil ? s : @"";
}

// The shell hands over what wxWidgets calls the window's handle: its content view.
NSWindow* window_of(void* native_window) {
    id object = (__bridge id)native_window;
    if ([object isKindOfClass:[NSWindow class]]) return (NSWindow*)object;
    if ([object isKindOfClass:[NSView class]]) return [(NSView*)object window];
    return nil;
}

NSMenu* add_menu(NSMenu* bar, NSString* title) {
    NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
    [bar addItemWithTitle:title action:nil keyEquivalent:@""].submenu = menu;
    return menu;
}

// Without a target the action goes to the first responder (the web view, the key window, the
// application), which is how the standard editing commands reach the page.
NSMenuItem* add_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
                     NSEventModifierFlags modifiers = NSEventModifierFlagCommand, id target = nil) {
    NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
    item.keyEquivalentModifierMask = modifiers;
    item.target = target;
    return item;
}

}  // namespace

void prepare_app_scheme(std::string_view) {
    // WKWebView gives a scheme served through its URL scheme handler, which is how wxWebView
    // serves the page, an origin of its own from which the page's module scripts load. Nothing
    // needs registering.
}

static void track_drag_presses(void* native_window) {
    NSWindow* window = window_of(native_window);
    if (window == nil || g_press_monitor != nil) return;
    __weak NSWindow* launcher_window = window;
    // A local monitor sees each of the app's events before AppKit dispatches it (here: to the web
    // view) and passes it on unchanged. Any left-button release ends the press, wherever it lands;
    // one consumed by a tracking loop (a menu, a window drag) never reaches the monitor, which is
    // why start_window_drag also asks whether the button is still down.
    g_press_monitor =
        [NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskLeftMouseDown | NSEventMaskLeftMouseUp
                                              handler:^NSEvent*(NSEvent* event) {
                                                if (event.type == NSEventTypeLeftMouseDown && event.window != nil &&
                                                    event.window == launcher_window)
                                                    g_press.pressed(event, std::chrono::steady_clock::now());
                                                else
                                                    g_press.released();
                                                return event;
                                              }];
}

void start_window_drag(void* native_window) {
    NSWindow* window = window_of(native_window);
    // The page's request comes from the web content process some time after the press, when
    // NSApp.currentEvent is rarely that press any more; the press kept by track_drag_presses is.
    auto press = g_press.take(std::chrono::steady_clock::now());
    if (window == nil || !press) return;
    // The button must still be down: a drag started after the release would wait for a release
    // that has already happened.
    if (([NSEvent pressedMouseButtons] & 1) == 0) return;
    [window performWindowDragWithEvent:*press];
}

void focus_window(void* native_window) {
    NSWindow* window = window_of(native_window);
    if (window == nil) return;
    // A launcher hidden with "Hide TARNIK" (⌘H) shows no window until it is unhidden.
    if (NSApp.hidden) [NSApp unhideWithoutActivation];
        // Since macOS 14 activation is a request the system may refuse (cooperative activation), and
        // activateIgnoringOtherApps: is deprecated and forces nothing there. Before 14 it is the way.
        // (An SDK older than 14 knows only the old call.)
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
    if (@available(macOS 14.0, *)) {
        [NSApp activate];
        [window makeKeyAndOrderFront:nil];
        return;
    }
#endif
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
    [window makeKeyAndOrderFront:nil];
}

static void keep_page_running_when_hidden(void* native_webview) {
    // With its window hidden the launcher is an app nobody sees, which App Nap throttles (timers
    // delayed, lower priority): the engine's events would reach the page late. The activity
    // keeps App Nap off for the life of the process and still lets an idle Mac sleep.
    if (g_no_app_nap == nil)
        g_no_app_nap = [[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"keeps the engine link and the update checks running in the background"];
    // From macOS 14 a web view that is not shown may be suspended, which would stop the page's
    // timers (the 300 s and 1800 s update checks) and its event handling. The configuration a
    // WKWebView returns is a copy, but it holds the view's own WKPreferences object, whose
    // changes the view follows.
    id object = (__bridge id)native_webview;
    if (![object isKindOfClass:[WKWebView class]]) return;
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
    if (@available(macOS 14.0, *))
        ((WKWebView*)object).configuration.preferences.inactiveSchedulingPolicy = WKInactiveSchedulingPolicyNone;
#endif
}

bool prepare_webview(void* native_window, void* native_webview, std::optional<std::uint32_t>) {
    track_drag_presses(native_window);
    keep_page_running_when_hidden(native_webview);
    // WKWebView's context menu offers Reload; the Edit menu still copies and pastes.
    return false;
}

void run_page_script(void* native_webview, const std::string& script, std::function<void()> done) {
    id object = (__bridge id)native_webview;
    if (![object isKindOfClass:[WKWebView class]]) return;  // the shell's batch timer moves on
    // The script as it is, without wx's wrapper (an eval of an escaped copy whose result is turned
    // into text). WebKit runs the completion handler on the main thread, script error or not.
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    [(WKWebView*)object evaluateJavaScript:ns_string(script)
                         completionHandler:^(id result, NSError* error) {
                           (void)result;
                           (void)error;
                           (*finished)();
                         }];
}

bool add_script_message_handler(void* native_webview, std::string_view name,
                                std::function<void(const std::string&)> on_message) {
    id object = (__bridge id)native_webview;
    if (![object isKindOfClass:[WKWebView class]]) return false;
    TarnikScriptMessages* handler = [[TarnikScriptMessages alloc] init];
    handler->deliver_ = std::move(on_message);
    // The user content controller is the live web view's own object (the configuration the
    // property returns is a copy, but it shares this controller), so the handler serves the page
    // from its first load. Nothing runs in the page and nothing waits for the web process.
    [((WKWebView*)object).configuration.userContentController addScriptMessageHandler:handler name:ns_string(name)];
    return true;
}

void pick_folder(void* native_window, std::string_view title, std::function<void(std::optional<std::string>)> done) {
    NSWindow* window = window_of(native_window);
    if (window == nil || g_folder_sheet != nil) return done(std::nullopt);
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.canChooseDirectories = YES;
    panel.canChooseFiles = NO;
    panel.allowsMultipleSelection = NO;
    panel.canCreateDirectories = YES;
    panel.message = ns_string(title);  // a sheet shows its message, not its title
    TarnikFolderSheet* sheet = [[TarnikFolderSheet alloc] init];
    sheet.panel = panel;
    sheet.window = window;
    g_folder_sheet = sheet;
    // A sheet belongs to the window and leaves the application's event loop running: the
    // toolkit's queued work (page events, a later launch's hand-over, an exit) goes on while it is
    // shown, which an application-modal panel would hold until it closes.
    if (!window.visible) [window makeKeyAndOrderFront:nil];
    auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    [panel beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse response) {
                    g_folder_sheet = nil;
                    NSURL* url = panel.URLs.firstObject;
                    if (response == NSModalResponseOK && url != nil && url.fileURL)
                        (*answer)(std::string(url.fileSystemRepresentation));
                    else
                        (*answer)(std::nullopt);
                  }];
}

bool cancel_folder_picker() {
    TarnikFolderSheet* sheet = g_folder_sheet;
    if (sheet == nil) return false;
    // Ends the sheet as cancelled, at once; its completion handler gives the picker's caller
    // nothing. The sheet is outside any modal loop, so the main loop may end right after.
    NSWindow* window = sheet.window;
    if (window != nil)
        [window endSheet:sheet.panel returnCode:NSModalResponseCancel];
    else
        [sheet.panel cancel:nil];
    return false;
}

const char* url_opener() { return "/usr/bin/open"; }

bool launched_as_login_item() {
    // The open-application event of a launch by a login item (SMAppService's included) carries
    // keyAELaunchedAsLogInItem as its keyAEPropData parameter.
    NSAppleEventDescriptor* event = [[NSAppleEventManager sharedAppleEventManager] currentAppleEvent];
    if (event == nil || [event eventID] != kAEOpenApplication) return false;
    NSAppleEventDescriptor* property = [event paramDescriptorForKeyword:keyAEPropData];
    return property != nil && [property enumCodeValue] == keyAELaunchedAsLogInItem;
}

void install_app_menu(std::string_view product_name, std::function<void()> request_exit) {
    NSString* name = ns_string(product_name);
    const NSEventModifierFlags command = NSEventModifierFlagCommand;
    g_quit_target = [[TarnikQuitTarget alloc] init];
    auto request = std::make_shared<std::function<void()>>(std::move(request_exit));
    g_quit_target.request = ^{
      if (*request) (*request)();
    };
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];

    NSMenu* app = add_menu(bar, name);
    add_item(app, [@"About " stringByAppendingString:name], @selector(orderFrontStandardAboutPanel:), @"", 0);
    [app addItem:[NSMenuItem separatorItem]];
    NSMenu* services = [[NSMenu alloc] initWithTitle:@"Services"];
    add_item(app, @"Services", nil, @"", 0).submenu = services;
    NSApp.servicesMenu = services;
    [app addItem:[NSMenuItem separatorItem]];
    add_item(app, [@"Hide " stringByAppendingString:name], @selector(hide:), @"h");
    add_item(app, @"Hide Others", @selector(hideOtherApplications:), @"h", command | NSEventModifierFlagOption);
    add_item(app, @"Show All", @selector(unhideAllApplications:), @"", 0);
    [app addItem:[NSMenuItem separatorItem]];
    add_item(app, [@"Quit " stringByAppendingString:name], @selector(quit:), @"q", command, g_quit_target);

    // Closing only hides the window; the launcher keeps running behind its tray icon.
    NSMenu* file = add_menu(bar, @"File");
    add_item(file, @"Close Window", @selector(performClose:), @"w");

    NSMenu* edit = add_menu(bar, @"Edit");
    add_item(edit, @"Undo", @selector(undo:), @"z");
    add_item(edit, @"Redo", @selector(redo:), @"z", command | NSEventModifierFlagShift);
    [edit addItem:[NSMenuItem separatorItem]];
    add_item(edit, @"Cut", @selector(cut:), @"x");
    add_item(edit, @"Copy", @selector(copy:), @"c");
    add_item(edit, @"Paste", @selector(paste:), @"v");
    add_item(edit, @"Select All", @selector(selectAll:), @"a");

    NSMenu* window = add_menu(bar, @"Window");
    add_item(window, @"Minimize", @selector(performMiniaturize:), @"m");
    NSApp.windowsMenu = window;

    // wxWidgets installs no menu of its own while no wxMenuBar exists, and the shell makes none.
    NSApp.mainMenu = bar;

    // The Dock's Quit and the system's quit at log-out or shut-down arrive as the Quit Application
    // Apple event; its handler here asks for the orderly exit instead of -terminate:.
    // (NSAppleEventManager: a handler installed for an event replaces AppKit's own.)
    // AppKit installs its own handler while the application finishes launching; installing ours
    // again once the event loop runs makes sure it is the one in place.
    const auto install_quit_handler = ^{
      [[NSAppleEventManager sharedAppleEventManager] setEventHandler:g_quit_target
                                                         andSelector:@selector(handleQuitEvent:withReplyEvent:)
                                                       forEventClass:kCoreEventClass
                                                          andEventID:kAEQuitApplication];
    };
    install_quit_handler();
    dispatch_async(dispatch_get_main_queue(), install_quit_handler);

    // Whatever still calls -terminate: directly reaches the toolkit's "may the application end?"
    // (wxEVT_QUERY_END_SESSION). Its default would close the top window, which only hides, and
    // then let AppKit call exit() under the running worker threads. The orderly exit is asked for
    // instead, and AppKit's own end is declined: the event loop ends through the shell.
    TarnikQuitTarget* quit = g_quit_target;
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, [quit](wxCloseEvent& event) {
        [quit quit:nil];
        if (event.CanVeto()) event.Veto();
    });
    wxTheApp->Bind(wxEVT_END_SESSION, [](wxCloseEvent&) {});
}

}  // namespace tarnik::platform
