#pragma once
// What the toolkit does not hide: small per-platform pieces (platform/linux, platform/macos).
#include <string_view>

namespace tarnik::platform {

// Lets the app's own URL scheme behave as a secure origin that may load module scripts.
void prepare_app_scheme(std::string_view scheme);

// Starts moving the window with the pointer (the page's drag region asked for it).
void start_window_drag(void* native_window);

// Gives the window the input focus without asking for anything else.
void focus_window(void* native_window);

// The program that shows a URL in the user's default browser.
const char* url_opener();

// The application menu of a macOS app, named after the product, with the Edit menu that copy and
// paste in the web view go through; its Quit ends the application. Nothing elsewhere.
void install_default_menu(std::string_view product_name);

}  // namespace tarnik::platform
