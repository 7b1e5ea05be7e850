#include "signin/exchange.hpp"

#include <cstdint>
#include <limits>

#include "support/http.hpp"
#include "support/log.hpp"

namespace tarnik {

namespace {

// A member of the wrong JSON type counts as absent, and so does anything in a non-object.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, const char* name) {
    const Json* v = member(object, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Integers only, read as signed 64-bit; a float, a string or an unsigned value beyond the
// signed range read as 0.
std::int64_t status_member(const Json& object, const char* name) {
    const Json* v = member(object, name);
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                         : 0;
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return 0;
}

}  // namespace

std::string composed_error_text(const Json& answer) {
    const Json* error = member(answer, "error");
    std::string message = error != nullptr && error->is_string() ? error->get<std::string>() : "로그인 실패";
    const std::string google_error = string_member(answer, "google_error");
    const std::string google_raw = string_member(answer, "google_raw");
    if (google_error.empty() && google_raw.empty()) return message;
    // "{message} [{status}] {error}:{description} {raw}", every separator written.
    return message + " [" + std::to_string(status_member(answer, "google_status")) + "] " + google_error + ":" +
           string_member(answer, "google_error_description") + " " + google_raw;
}

Result<Json> sign_in_result_from(std::string_view body) {
    const Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded()) return fail(Reason::signin_refused, http_decode_error());
    const Json* jwt = member(answer, "jwt");
    if (jwt == nullptr || !jwt->is_string()) return fail(Reason::signin_refused, composed_error_text(answer));
    never_log(jwt->get<std::string>());
    const Json* user = member(answer, "user");
    const Json empty = Json::object();
    const Json& u = user != nullptr ? *user : empty;
    return Json{{"email", string_member(u, "email")}, {"jwt", *jwt}, {"name", string_member(u, "name")}};
}

Result<Json> exchange_code(std::string_view auth_base_url, const std::string& code, const std::string& verifier,
                           const std::string& redirect_uri, std::chrono::milliseconds stall_limit) {
    // Json keeps members sorted by name, which is also the order the back end is sent them in.
    const Json body{{"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect_uri}};
    HttpRequest request;
    request.method = "POST";
    request.url = std::string(auth_base_url) + "/api/auth/google/desktop";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = to_compact(body);
    request.stall_timeout = stall_limit;
    auto response = http_send(request);
    if (!response) {
        Failure failed = response.error();
        if (failed.reason == Reason::unspecified) failed.reason = Reason::signin_unreachable;
        return fail(std::move(failed));
    }
    return sign_in_result_from(response->body);
}

}  // namespace tarnik
