#include "signin/signin.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "signin/callback_listener.hpp"
#include "signin/exchange.hpp"
#include "signin/pkce.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/percent.hpp"

namespace tarnik {

std::string redirect_uri_for(std::uint16_t port, std::string_view host) {
    // An IPv6 address goes in brackets in a URL.
    const bool v6 = host.find(':') != std::string_view::npos;
    return "http://" + std::string(v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "") + ":" + std::to_string(port) +
           "/";
}

std::string refusal_text(std::string_view provider_error) {
    return "로그인이 완료되지 않았습니다: " + std::string(provider_error);
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view code_challenge) {
    // No "state": the verifier already ties the code to this attempt, and the listener lives
    // for this attempt alone.
    std::string url(endpoint);
    url += "?client_id=";
    url += client_id;
    url += "&redirect_uri=" + percent_encode(redirect_uri);
    url += "&response_type=code";
    url += "&scope=" + percent_encode("openid email profile");
    url += "&code_challenge=";
    url += code_challenge;
    url += "&code_challenge_method=S256&access_type=offline&prompt=select_account";
    return url;
}

namespace {

// What ends an attempt's wait for the browser.
struct ListenerGone {};  // the listener failed before a browser came
struct OpenerFailure {
    std::string text;
};
struct Cancelled {};
using WaitEnd = std::variant<Callback, ListenerGone, OpenerFailure, Cancelled>;
using WaitEnds = Channel<WaitEnd>;

// The attempts that are waiting for their browser, so that a cancel reaches them. This is the
// only state sign-in keeps across commands; an attempt is in it only while it waits.
class WaitingAttempts {
public:
    void add(const std::shared_ptr<WaitEnds>& ends) {
        std::lock_guard<std::mutex> g(m_);
        waiting_.push_back(ends);
    }
    void remove(const std::shared_ptr<WaitEnds>& ends) {
        std::lock_guard<std::mutex> g(m_);
        std::erase_if(waiting_, [&](const auto& w) { return w.expired() || w.lock() == ends; });
    }
    void cancel_all() {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& w : waiting_)
            if (auto ends = w.lock()) ends->send(Cancelled{});
    }

private:
    std::mutex m_;
    std::vector<std::weak_ptr<WaitEnds>> waiting_;
};

WaitingAttempts& waiting_attempts() {
    static WaitingAttempts attempts;
    return attempts;
}

// Keeps an attempt reachable by a cancel for as long as it waits.
class WaitingAttempt {
public:
    explicit WaitingAttempt(std::shared_ptr<WaitEnds> ends) : ends_(std::move(ends)) { waiting_attempts().add(ends_); }
    ~WaitingAttempt() { waiting_attempts().remove(ends_); }
    WaitingAttempt(const WaitingAttempt&) = delete;
    WaitingAttempt& operator=(const WaitingAttempt&) = delete;

private:
    std::shared_ptr<WaitEnds> ends_;
};

}  // namespace

void cancel_google_login() { waiting_attempts().cancel_all(); }

namespace {

Result<Json> sign_in_attempt(const SignInSettings& settings) {
    auto ends = std::make_shared<WaitEnds>();
    // Reachable by a cancel from the start, so that a cancel pressed while the listener is still
    // being set up is not lost.
    std::optional<WaitingAttempt> waiting(std::in_place, ends);

    const std::string verifier = rand_string(64);
    // The verifier, the code and the session token never reach the log, whatever logs them.
    never_log(verifier);
    const std::string challenge = code_challenge(verifier);

    // The first loopback address that can be bound: a machine whose loopback has no IPv4
    // address gets the IPv6 one, with the redirect URI to match.
    std::string host;
    auto listener = [&]() -> Result<CallbackListener> {
        std::string error = "loopback 주소 실패";
        for (const auto& candidate : settings.loopback_hosts) {
            auto bound = CallbackListener::bind(candidate, "0");
            if (bound) {
                host = candidate;
                return bound;
            }
            // The first address's error is the one worth reporting: it is the usual one.
            if (&candidate == &settings.loopback_hosts.front()) error = bound.error();
        }
        return fail(error);
    }();
    if (!listener) return fail(listener.error());
    const auto port = listener->port();
    if (!port) return fail(port.error());
    const std::string redirect_uri = redirect_uri_for(*port, host);

    // Held until this attempt returns: a listener whose browser never came back is closed then.
    auto stop = std::move(*listener).serve_one([ends](std::optional<Callback> callback) {
        if (callback)
            ends->send(std::move(*callback));
        else
            ends->send(ListenerGone{});
    });
    if (!stop) return fail(stop.error());
    log_info("sign-in: waiting for the browser at " + redirect_uri);

    const std::string url =
        authorization_url(settings.google_auth_endpoint, settings.google_client_id, redirect_uri, challenge);
    const auto opener_failed = [ends](std::string text) { ends->send(OpenerFailure{std::move(text)}); };
    if (auto opened = settings.open_browser(url, opener_failed); !opened) {
        stop->stop_and_wait();
        return fail(opened.error());
    }

    bool timed_out = false;
    const std::optional<WaitEnd> end = ends->receive_for(settings.callback_wait, timed_out);
    waiting.reset();
    const Callback* callback = end ? std::get_if<Callback>(&*end) : nullptr;
    if (callback != nullptr) never_log(callback->code);
    if (callback == nullptr) {
        // The browser did not come back: its port is released before the attempt ends, so that
        // the next attempt, or anything else, can have it at once.
        stop->stop_and_wait();
        if (end && std::holds_alternative<OpenerFailure>(*end)) return fail(std::get<OpenerFailure>(*end).text);
        if (end && std::holds_alternative<Cancelled>(*end))
            return fail(Reason::signin_cancelled, std::string(kSignInCancelled));
        return fail(Reason::signin_timed_out, "로그인 시간이 초과됐습니다.");
    }
    if (callback->code.empty()) {
        // The provider sent the browser back without a code: it says why in "error".
        if (!callback->error.empty()) return fail(Reason::signin_refused, refusal_text(callback->error));
        return fail(Reason::signin_no_code, "인증 코드를 받지 못했습니다.");
    }

    return exchange_code(settings.auth_base_url, callback->code, verifier, redirect_uri, settings.exchange_stall_limit);
}

}  // namespace

Result<Json> google_login_with(const SignInSettings& settings) {
    auto result = sign_in_attempt(settings);
    if (result)
        log_info("sign-in: signed in");
    else if (result.error().reason == Reason::signin_cancelled)
        log_info("sign-in: cancelled");
    else
        log_error("sign-in failed: " + result.error().logged());
    return result;
}

Result<Json> google_login() { return google_login_with(SignInSettings{}); }

}  // namespace tarnik
