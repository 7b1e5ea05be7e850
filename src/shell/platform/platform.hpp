#pragma once
// What the toolkit does not hide: small per-platform pieces (platform/linux, platform/macos).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik::platform {

// Lets the app's own URL scheme behave as a secure origin that may load module scripts.
void prepare_app_scheme(std::string_view scheme);

// Starts moving the window with the pointer (the page's drag region asked for it).
void start_window_drag(void* native_window);

#if defined(__APPLE__)
// Keeps the window's latest primary-button press, for start_window_drag to start from.
void track_drag_presses(void* native_window);

// Keeps the page's timers and event delivery running while the window is hidden: no App Nap for
// the launcher, and no suspension of the web view while it is not shown.
void keep_page_running_when_hidden(void* native_webview);

// Shows the folder picker as a sheet on the window and calls `done` on the UI thread with the
// chosen folder's path, or nothing when it is cancelled. The event loop, and the toolkit's queued
// work with it, keeps running while the sheet is shown.
void begin_folder_sheet(void* native_window, std::string_view title,
                        std::function<void(std::optional<std::string>)> done);

// Ends an open folder sheet as cancelled; false when none is open.
bool cancel_folder_sheet();
#endif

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

#if defined(__linux__)

// The colour (0xRRGGBB) the web view paints where its page paints nothing, and before the page
// has painted at all.
void set_page_background(void* native_webview, std::uint32_t rgb);

// Leaves only the editing items (copy, cut, paste, select all and the like) in the web view's
// context menu, and shows no menu when none is left: nothing in it may go back, forward, stop,
// reload, open a link or an image elsewhere, or inspect the page. The page is the application,
// not a document: a reload would throw away what it shows and restart its calls.
void limit_context_menu(void* native_webview);
#endif

// The program that shows a URL in the user's default browser.
const char* url_opener();

// The application menu of a macOS app, named after the product, with the Edit menu that copy and
// paste in the web view go through. Its Quit, the Dock's Quit and the system's quit at log-out
// call `request_exit` (the shell's orderly exit). Nothing elsewhere.
void install_default_menu(std::string_view product_name, std::function<void()> request_exit);

}  // namespace tarnik::platform
