#pragma once
// The availability check: the manifest, fetched afresh, against the running version. The command
// uses the compiled-in channel; check_update_from takes the channel's values as parameters so that
// tests can point it at loopback servers and short time-outs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"
#include "tarnik/build_settings.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/startable.hpp"
#include "update/update_key.hpp"

namespace tarnik {

inline constexpr std::chrono::milliseconds kManifestTimeout = std::chrono::seconds(10);
// The most a host can make us read of a manifest: a manifest is a few hundred bytes. Past this the
// answer is refused, before it fills the memory.
inline constexpr std::uint64_t kMaxManifestSize = 1u << 20;
inline constexpr std::string_view kManifestTooLarge = "매니페스트가 너무 큽니다 (1 MiB 초과).";

// "{url}?t={whole seconds since 1970}" (0 for a clock before 1970).
std::string manifest_request_url(std::string_view manifest_url, std::chrono::system_clock::time_point now);

// Downloads the manifest afresh (no-cache headers, a "?t=" that changes every second), whatever
// the response status, and reads it strictly.
Result<UpdateManifest> fetch_manifest(std::string_view manifest_url = kUpdateManifestUrl,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                      std::chrono::milliseconds timeout = kManifestTimeout);

// Where the update comes from and what it is compared with.
struct UpdateChannel {
    std::string manifest_url{kUpdateManifestUrl};
    std::string running_version{kAppVersion};
    std::string public_key{compiled_update_public_key()};  // minisign public key, Base64
    std::chrono::milliseconds manifest_timeout = kManifestTimeout;
    std::chrono::milliseconds download_timeout = kDownloadTimeout;
    std::uint64_t max_archive_size = kMaxArchiveSize;
    // Whose archive is installed, and the running system's version where its archive names the
    // oldest it starts on (macOS).
    UpdatePlatform platform = kThisPlatform;
    std::optional<std::string> os_version = running_macos_version();
};

// The manifest's version text when it is newer than the running one and has a complete artifact
// for this platform; otherwise null.
Result<Json> check_update_from(const UpdateChannel& channel);

// The release notes as the page receives them: an object of the manifest's valid notes by
// locale, or null when it has none (or a `notes` member of another shape).
Json notes_json(const UpdateManifest& manifest);

// The check's answer with the release notes beside the version: {"version": check_update_from's
// answer, "notes": notes_json} (no "notes" when there are none). A staged rollout changes nothing
// here: the pill offers the version to everyone, and a press takes it.
Result<Json> check_offer_from(const UpdateChannel& channel);

// check_update_from with the compiled-in channel.
Result<Json> check_update();

// The command `check_update`: check_offer_from with the compiled-in channel.
Result<Json> check_offer();

}  // namespace tarnik
