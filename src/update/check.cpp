#include "update/check.hpp"

#include "support/http.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tarnik {

std::string manifest_request_url(std::string_view manifest_url, std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    const long long seconds =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return std::string(manifest_url) + "?t=" + std::to_string(seconds);
}

Result<UpdateManifest> fetch_manifest(std::string_view manifest_url, std::chrono::system_clock::time_point now,
                                      std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = manifest_request_url(manifest_url, now);
    // A new number every second and both no-cache headers: no cache on the way may answer with
    // an older manifest.
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    request.total_timeout = timeout;
    request.body_limit = kMaxManifestSize;
    request.body_limit_error = Failure(Reason::channel_too_large, std::string(kManifestTooLarge));
    auto response = http_send(request);
    if (!response) {
        Failure failed = response.error();
        if (failed.reason == Reason::unspecified) failed.reason = Reason::channel_unreachable;
        return fail(std::move(failed));
    }
    // The status is not looked at: an error page fails as a document that is not a manifest.
    return parse_manifest(utf8_lossy(response->body));
}

Json notes_json(const UpdateManifest& manifest) {
    if (manifest.notes.empty()) return Json(nullptr);
    Json notes = Json::object();
    for (const auto& [locale, text] : manifest.notes) notes[locale] = text;
    return notes;
}

namespace {

// {"version": the newer version or null, "notes": …}.
Result<Json> check_channel(const UpdateChannel& channel) {
    auto manifest = fetch_manifest(channel.manifest_url, std::chrono::system_clock::now(), channel.manifest_timeout);
    if (!manifest) return fail(manifest.error());
    Json offer{{"version", nullptr}};
    if (!version_gt(manifest->version, channel.running_version)) return offer;
    if (!platform_artifact(*manifest, channel.platform)) return offer;
    // A version this system cannot run is not offered; the check says which system it needs.
    if (auto runs = judge_platform_minimum(*manifest, channel.platform, channel.os_version); !runs)
        return fail(runs.error());
    offer["version"] = manifest->version;
    if (Json notes = notes_json(*manifest); !notes.is_null()) offer["notes"] = std::move(notes);
    return offer;
}

}  // namespace

Result<Json> check_offer_from(const UpdateChannel& channel) {
    auto outcome = check_channel(channel);
    if (!outcome)
        log_error("update check failed: " + outcome.error().logged());
    else if (const Json& version = outcome->at("version"); version.is_string())
        log_info("update check: version " + version.get<std::string>() + " available (running " +
                 channel.running_version + ")");
    else
        log_info("update check: up to date (running " + channel.running_version + ")");
    return outcome;
}

Result<Json> check_update_from(const UpdateChannel& channel) {
    auto offer = check_offer_from(channel);
    if (!offer) return fail(offer.error());
    return offer->at("version");
}

Result<Json> check_update() { return check_update_from(UpdateChannel{}); }

Result<Json> check_offer() { return check_offer_from(UpdateChannel{}); }

}  // namespace tarnik
