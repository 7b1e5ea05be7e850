#include "update/check.hpp"

#include "support/http.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "update/signature.hpp"

namespace tarnik {

std::string manifest_request_url(std::string_view manifest_url, std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    const long long seconds =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return std::string(manifest_url) + "?t=" + std::to_string(seconds);
}

std::string manifest_signature_url(std::string_view manifest_url) { return std::string(manifest_url) + ".minisig"; }

namespace {

// One fresh GET of the channel: a new number every second and both no-cache headers, so that no
// cache on the way may answer with an older file.
Result<HttpResponse> fetch_fresh(std::string_view url, std::chrono::system_clock::time_point now,
                                 std::chrono::milliseconds timeout, std::uint64_t limit, std::string_view too_large) {
    HttpRequest request;
    request.url = manifest_request_url(url, now);
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    request.total_timeout = timeout;
    request.body_limit = limit;
    request.body_limit_error = Failure(Reason::channel_too_large, std::string(too_large));
    auto response = http_send(request);
    if (!response) {
        Failure failed = response.error();
        if (failed.reason == Reason::unspecified) failed.reason = Reason::channel_unreachable;
        return fail(std::move(failed));
    }
    return response;
}

// Why a signed manifest is no longer to be believed at `now`; nothing while it is.
std::optional<std::string> out_of_date(const UpdateManifest& manifest, std::chrono::system_clock::time_point now) {
    if (!manifest.expires) return "the signed manifest names no expiry";
    const auto expires = parse_utc_time(*manifest.expires);
    if (!expires) return "the signed manifest's expiry is not an RFC 3339 time in UTC";
    // In milliseconds: a far expiry ("2999-…") is beyond the range of the clock's own unit.
    if (std::chrono::floor<std::chrono::milliseconds>(now) >= *expires)
        return "the signed manifest expired at " + *manifest.expires;
    return std::nullopt;
}

}  // namespace

Result<std::string> fetch_manifest_bytes(std::string_view manifest_url, std::chrono::system_clock::time_point now,
                                         std::chrono::milliseconds timeout) {
    auto response = fetch_fresh(manifest_url, now, timeout, kMaxManifestSize, kManifestTooLarge);
    if (!response) return fail(response.error());
    // The status is not looked at: an error page fails as a document that is not a manifest.
    return std::move(response->body);
}

Result<UpdateManifest> read_signed_manifest(std::string_view bytes, const std::optional<std::string>& signature_file,
                                            std::string_view public_keys, std::chrono::system_clock::time_point now) {
    // The signature first: nothing of a manifest that is not the channel's own is read.
    if (!signature_file)
        return fail(Reason::channel_unsigned, std::string(kManifestUnsigned), "the host has no signature of it");
    if (auto signed_by = verify_signed_bytes(bytes, *signature_file, public_keys); !signed_by)
        return fail(Reason::channel_signature_invalid, std::string(kManifestUnsigned), signed_by.error().logged());
    auto manifest = parse_manifest(utf8_lossy(bytes));
    if (!manifest) return fail(manifest.error());
    if (auto why = out_of_date(*manifest, now))
        return fail(Reason::channel_expired, std::string(kManifestExpired), *why);
    return manifest;
}

Result<UpdateManifest> fetch_manifest(const UpdateChannel& channel, std::chrono::system_clock::time_point now) {
    auto bytes = fetch_manifest_bytes(channel.manifest_url, now, channel.manifest_timeout);
    if (!bytes) return fail(bytes.error());
    auto signature = fetch_fresh(manifest_signature_url(channel.manifest_url), now, channel.manifest_timeout,
                                 kMaxManifestSignatureSize, kManifestUnsigned);
    if (!signature)
        return fail(Reason::channel_unsigned, std::string(kManifestUnsigned),
                    "its signature could not be fetched: " + signature.error().logged());
    // An error page is no signature; a signature that is not one fails as one not of this manifest.
    std::optional<std::string> signature_file;
    if (signature->status >= 200 && signature->status < 300) signature_file = std::move(signature->body);
    return read_signed_manifest(*bytes, signature_file, channel.public_key, now);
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
    auto manifest = fetch_manifest(channel);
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
