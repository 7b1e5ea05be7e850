// macOS tray icon: an NSStatusItem in the menu bar, drawn with AppKit directly so that single,
// double and secondary clicks can be told apart. A single left click does nothing; a double click
// with any button reaches the pointer handler; a right click or a control-click opens the menu.
#import <Cocoa/Cocoa.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "shell/tray_icon.hpp"

#if !__has_feature(objc_arc)
#error "tray_macos.mm must be built with -fobjc-arc"
#endif

namespace tarnik {
class MacTray;
}

// Receives the status item's clicks and the menu's choices; the C++ tray owns it.
@interface TarnikStatusItemTarget : NSObject <NSMenuDelegate>
@property(nonatomic, assign) tarnik::MacTray* tray;
@end

namespace tarnik {

namespace {

NSString* ns_string(const std::string& text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return s != nil ? s : @"";
}

// A 32 x 32 RGBA image at the menu bar's size; nil when it cannot be made.
NSImage* menu_bar_image(const std::vector<unsigned char>& rgba) {
    if (rgba.size() != 32 * 32 * 4) return nil;
    NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                    pixelsWide:32
                                                                    pixelsHigh:32
                                                                 bitsPerSample:8
                                                               samplesPerPixel:4
                                                                      hasAlpha:YES
                                                                      isPlanar:NO
                                                                colorSpaceName:NSDeviceRGBColorSpace
                                                                  bitmapFormat:NSBitmapFormatAlphaNonpremultiplied
                                                                   bytesPerRow:32 * 4
                                                                  bitsPerPixel:32];
    if (rep == nil || rep.bitmapData == nullptr) return nil;
    std::memcpy(rep.bitmapData, rgba.data(), rgba.size());
    NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(32, 32)];
    [image addRepresentation:rep];
    // 18 points fits the menu bar; the 32 pixels keep it sharp on a Retina screen.
    image.size = NSMakeSize(18, 18);
    [image setTemplate:NO];  // the icon keeps its own colours
    return image;
}

}  // namespace

class MacTray final : public TrayIcon {
public:
    explicit MacTray(TrayConfig config) : config_(std::move(config)) {}
    ~MacTray() override {
        target_.tray = nullptr;
        if (item_ != nil) [[NSStatusBar systemStatusBar] removeStatusItem:item_];
    }

    Status build() {
        normal_ = menu_bar_image(config_.rgba);
        attention_ = menu_bar_image(config_.attention_rgba);
        if (normal_ == nil || attention_ == nil) return fail("cannot build the tray icon image");

        target_ = [[TarnikStatusItemTarget alloc] init];
        target_.tray = this;
        menu_ = [[NSMenu alloc] initWithTitle:@""];
        menu_.autoenablesItems = NO;
        menu_.delegate = target_;
        // The first line says what is going on; it has no action and is never chosen.
        headline_ = [[NSMenuItem alloc] initWithTitle:ns_string(config_.status.headline) action:nil keyEquivalent:@""];
        headline_.enabled = NO;
        headline_.hidden = config_.status.headline.empty();
        [menu_ addItem:headline_];
        for (std::size_t i = 0; i < config_.menu.size(); ++i) {
            NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:ns_string(config_.menu[i].second)
                                                          action:@selector(chose:)
                                                   keyEquivalent:@""];
            item.target = target_;
            item.tag = static_cast<NSInteger>(i);
            item.enabled = YES;
            [menu_ addItem:item];
            items_.push_back(item);
        }
        show_checks();

        item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength];
        if (item_ == nil || item_.button == nil) return fail("cannot create the tray icon");
        item_.autosaveName = ns_string(config_.id);
        NSStatusBarButton* button = item_.button;
        button.image = config_.status.needs_attention ? attention_ : normal_;
        button.imagePosition = NSImageOnly;
        button.toolTip = ns_string(config_.status.tooltip);
        // No menu on the item itself: it would open on every click. The button reports each
        // release instead, and clicked() decides.
        button.target = target_;
        button.action = @selector(clicked:);
        [button sendActionOn:NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp | NSEventMaskOtherMouseUp];
        item_.visible = YES;
        return {};
    }

    void show_status(const TrayStatus& status) override {
        config_.status = status;
        headline_.title = ns_string(status.headline);
        headline_.hidden = status.headline.empty();
        NSStatusBarButton* button = item_.button;
        button.toolTip = ns_string(status.tooltip);
        button.image = status.needs_attention ? attention_ : normal_;
        show_checks();
    }

    void clicked() noexcept {
        NSEvent* event = NSApp.currentEvent;
        // The button is also pressed without a mouse: from the keyboard, VoiceOver or another
        // accessibility client. clickCount belongs to mouse events only (any other event raises
        // an exception, which would end the process here), and such a press gets the menu, as a
        // status item with a menu does.
        if (event == nil || !is_mouse_button_event(event.type)) return open_menu();
        // The second release of a double click carries clickCount 2, whatever the button.
        if (event.clickCount == 2) return pointer(TrayPointer::double_click);
        const bool secondary =
            event.type == NSEventTypeRightMouseUp ||
            (event.type == NSEventTypeLeftMouseUp && (event.modifierFlags & NSEventModifierFlagControl) != 0);
        if (secondary) return open_menu();
        pointer(TrayPointer::single_click);
    }

    void chose(NSInteger index) noexcept {
        if (index < 0 || static_cast<std::size_t>(index) >= config_.menu.size()) return;
        if (config_.on_menu) config_.on_menu(config_.menu[static_cast<std::size_t>(index)].first);
    }

    // The menu is lent to the item only while it is open (see open_menu).
    void menu_closed() noexcept { item_.menu = nil; }

private:
    static bool is_mouse_button_event(NSEventType type) {
        switch (type) {
            case NSEventTypeLeftMouseDown:
            case NSEventTypeLeftMouseUp:
            case NSEventTypeRightMouseDown:
            case NSEventTypeRightMouseUp:
            case NSEventTypeOtherMouseDown:
            case NSEventTypeOtherMouseUp:
                return true;
            default:
                return false;
        }
    }

    // A check item shows the mark while the status lists it; the others show none.
    void show_checks() {
        for (std::size_t i = 0; i < items_.size() && i < config_.menu.size(); ++i) {
            const std::string& id = config_.menu[i].first;
            const auto listed = [&](const std::vector<std::string>& ids) {
                return std::find(ids.begin(), ids.end(), id) != ids.end();
            };
            if (listed(config_.check_items))
                items_[i].state = listed(config_.status.checked) ? NSControlStateValueOn : NSControlStateValueOff;
        }
    }

    void pointer(TrayPointer event) {
        if (config_.on_pointer) config_.on_pointer(event);
    }

    // A status item opens its own menu, placed and highlighted as the menu bar does, when it is
    // clicked while it has one; menu_closed() takes it away again.
    void open_menu() {
        item_.menu = menu_;
        [item_.button performClick:nil];
    }

    TrayConfig config_;
    TarnikStatusItemTarget* target_ = nil;
    NSStatusItem* item_ = nil;
    NSMenu* menu_ = nil;
    NSMenuItem* headline_ = nil;
    std::vector<NSMenuItem*> items_;  // the configured items, in their order
    NSImage* normal_ = nil;
    NSImage* attention_ = nil;
};

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayConfig config) {
    auto tray = std::make_unique<MacTray>(std::move(config));
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace tarnik

@implementation TarnikStatusItemTarget

- (void)clicked:(id)sender {
    (void)sender;
    if (self.tray != nullptr) self.tray->clicked();
}

- (void)chose:(NSMenuItem*)item {
    if (self.tray != nullptr) self.tray->chose(item.tag);
}

- (void)menuDidClose:(NSMenu*)menu {
    (void)menu;
    if (self.tray != nullptr) self.tray->menu_closed();
}

@end
