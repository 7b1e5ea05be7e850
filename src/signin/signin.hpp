#pragma once
// Browser sign-in: an OAuth 2.0 authorisation-code flow with PKCE (S256) whose redirect target
// is a one-shot HTTP listener on the loopback interface, followed by the exchange of the code
// at the sign-in back end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "signin/exchange.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

// Starts the platform's opener ("/usr/bin/open" on macOS; "xdg-open" elsewhere, found on the
// search path) with `url` as its one argument, without a shell and without waiting for it. Success
// means only that the opener was started; otherwise the operating system's error text.
Status open_url(const std::string& url);

// Everything an attempt depends on from outside. The defaults are the product's; tests put a
// local back end, a short wait and a scripted browser in their place.
struct SignInSettings {
    std::string google_auth_endpoint{kGoogleAuthEndpoint};
    std::string google_client_id{kGoogleClientId};
    std::string auth_base_url{kAuthBaseUrl};
    // How long the browser has to come back, counted from the moment it was opened.
    std::chrono::milliseconds callback_wait = std::chrono::seconds(300);
    // How long the exchange at the back end may go without progress before it is given up on.
    std::chrono::milliseconds exchange_stall_limit = kExchangeStallLimit;
    std::function<Status(const std::string& url)> open_browser = open_url;
};

// Browser sign-in with PKCE and a loopback redirect; resolves with {"email","jwt","name"}.
// Blocks its caller (an asynchronous task) until the browser is back and the code exchanged.
Result<Json> google_login();
Result<Json> google_login_with(const SignInSettings& settings);

// "http://127.0.0.1:{port}/"
std::string redirect_uri_for(std::uint16_t port);

// The authorisation URL: the endpoint, then client_id, redirect_uri, response_type, scope,
// code_challenge, code_challenge_method, access_type and prompt, in this order. The client id
// goes in as it is; the redirect URI and the scope are percent-encoded.
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view code_challenge);

}  // namespace tarnik
