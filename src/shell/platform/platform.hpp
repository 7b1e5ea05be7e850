#pragma once
// What the toolkit does not hide, as one surface: each platform has its own files under
// platform/linux and platform/macos, and every function exists on each (doing nothing where the
// platform has nothing to do), so the shell itself has no platform conditionals.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::platform {

// Lets the app's own URL scheme behave as a secure origin that may load module scripts.
void prepare_app_scheme(std::string_view scheme);

// The application menu of a macOS app, named after the product, with the Edit menu that copy and
// paste in the web view go through. Its Quit, the Dock's Quit and the system's quit at log-out
// call `request_exit` (the shell's orderly exit). Linux desktops draw no application menu.
void install_app_menu(std::string_view product_name, std::function<void()> request_exit);

// Readies the web view and its window once both exist, and says whether the toolkit's own
// context menu stays on. Linux: the page's background colour (where it paints nothing, and before
// it has painted), and a context menu of editing items only (copy, cut, paste, select all and the
// like), none when none is left: nothing in it may go back, forward, stop, reload, open a link or
// an image elsewhere, or inspect the page. macOS: no context menu (WKWebView's offers Reload; the
// Edit menu still copies and pastes), the window's primary-button presses kept for window drags,
// and the page's timers and event delivery kept running while the window is hidden (no App Nap,
// no suspension of the web view).
bool prepare_webview(void* native_window, void* native_webview, std::optional<std::uint32_t> page_background);

// Starts moving the window with the pointer (the page's drag region asked for it).
void start_window_drag(void* native_window);

// Gives the window the input focus without asking for anything else.
void focus_window(void* native_window);

// Runs `script` in the page of the web view (`native_webview` is its WebKitWebView or WKWebView)
// and calls `done` on the UI thread once the script has run or failed. Unlike
// wxWebView::RunScriptAsync, the script reaches WebKit as it is: not wrapped in an eval of an
// escaped copy, and not copied through wide strings, which made a batch of page events cost tens
// of milliseconds.
void run_page_script(void* native_webview, const std::string& script, std::function<void()> done);

// Passes each message the page posts to window.webkit.messageHandlers.<name> to `on_message` as
// text, on the UI thread; false if the name cannot be registered. wxWebView's own registration
// also runs a script in the page and waits for its answer, which holds the UI thread (and so the
// page's load) until the web process has started.
bool add_script_message_handler(void* native_webview, std::string_view name,
                                std::function<void(const std::string&)> on_message);

// Shows the system's folder picker for the window and calls `done` on the UI thread with the
// chosen folder's path, or nothing when it is cancelled. macOS: a sheet on the window, with the
// event loop (and the toolkit's queued work) running on. Linux: the toolkit's modal dialog.
void pick_folder(void* native_window, std::string_view title, std::function<void(std::optional<std::string>)> done);

// Ends an open folder picker as cancelled. True when the picker ends only later (a modal loop
// that must return first: the main loop cannot end before it), false when none was open or it
// ended at once.
bool cancel_folder_picker();

// The program that shows a URL in the user's default browser.
const char* url_opener();

// Whether the system started the app as a login item. macOS: the launch's own Apple event (the
// open-application event) carries the login-item mark; it is current only while AppKit finishes
// launching, which is when this is asked. Elsewhere false: the autostart entry says so with an
// argument of its own.
bool launched_as_login_item();

}  // namespace tarnik::platform
