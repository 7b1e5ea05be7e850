#pragma once
// Browser sign-in: an OAuth 2.0 authorisation-code flow with PKCE (S256) whose redirect target
// is a one-shot HTTP listener on the loopback interface, followed by the exchange of the code
// at the sign-in back end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "signin/exchange.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

// Called once when the opener has ended with a failure, with the text the attempt fails with.
using OpenerFailed = std::function<void(std::string text)>;

// The platform's opener: "/usr/bin/open" on macOS, by its path; "xdg-open" elsewhere.
std::string_view url_opener_name();

// The text for an opener that ended with exit code `code`, or with `signal` when code is -1.
std::string opener_failure_text(std::string_view opener, int code, int signal);

// Starts the platform's opener ("xdg-open" is found on the search path) with `url` as its one argument,
// without a shell and without waiting for it. Success means that the opener was started;
// otherwise the operating system's error text. When the opener later exits with a failure (it
// could not open the URL), `on_failure` is called from a thread of its own.
Status open_url(const std::string& url, OpenerFailed on_failure = {});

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
    std::function<Status(const std::string& url, OpenerFailed on_failure)> open_browser = open_url;
    // The loopback addresses to listen on, in order of preference: the first that can be bound
    // is taken (IPv4 first; IPv6 on a machine whose loopback has no IPv4 address).
    std::vector<std::string> loopback_hosts{"127.0.0.1", "::1"};
};

// Browser sign-in with PKCE and a loopback redirect; resolves with {"email","jwt","name"}.
// Blocks its caller (an asynchronous task) until the browser is back and the code exchanged,
// the opener has failed, or the attempt is cancelled.
Result<Json> google_login();
Result<Json> google_login_with(const SignInSettings& settings);

// Ends every attempt that is waiting for the browser: its listener is closed (its port freed)
// and it fails with kSignInCancelled. An attempt that is already exchanging its code is not
// affected; with no attempt waiting this does nothing.
void cancel_google_login();

inline constexpr std::string_view kSignInCancelled = "로그인을 취소했습니다.";

// The text an attempt fails with when the browser came back with the provider's `error`.
std::string refusal_text(std::string_view provider_error);

// "http://127.0.0.1:{port}/", or "http://[::1]:{port}/" for an IPv6 host.
std::string redirect_uri_for(std::uint16_t port, std::string_view host = "127.0.0.1");

// The authorisation URL: the endpoint, then client_id, redirect_uri, response_type, scope,
// code_challenge, code_challenge_method, access_type and prompt, in this order. The client id
// goes in as it is; the redirect URI and the scope are percent-encoded.
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view code_challenge);

}  // namespace tarnik
