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

// Where the manifest's signature lies: "{url}.minisig", the .minisig file of the manifest's exact
// bytes. It is fetched with the same "?t=" as the manifest.
std::string manifest_signature_url(std::string_view manifest_url);

// The most a host can make us read of the manifest's signature: a .minisig file is a few hundred
// bytes.
inline constexpr std::uint64_t kMaxManifestSignatureSize = 64u << 10;

// The fixed texts of a manifest that is not believed: one whose signature is missing or is not a
// trusted key's signature of it (nothing in it is used, no update is offered), and one whose
// expiry has passed (the channel is out of date: nothing is installed from it).
inline constexpr std::string_view kManifestUnsigned =
    "업데이트 채널의 서명을 확인할 수 없음 — 업데이트를 제공하지 않습니다.";
inline constexpr std::string_view kManifestExpired =
    "업데이트 채널이 오래됨 (유효 기간 지남) — 업데이트를 설치하지 않습니다.";

// Downloads the manifest's bytes afresh (no-cache headers, a "?t=" that changes every second),
// whatever the response status.
Result<std::string> fetch_manifest_bytes(std::string_view manifest_url, std::chrono::system_clock::time_point now,
                                         std::chrono::milliseconds timeout = kManifestTimeout);

// Judges a manifest before anything in it is used: `signature_file` (the .minisig file's text;
// none when the host has none) must be a pre-hashed signature of exactly `bytes` by one of
// `public_keys` (channel_unsigned, channel_signature_invalid, both with kManifestUnsigned); then
// the bytes are read strictly (parse_manifest); then the manifest's `expires` must lie after
// `now` (channel_expired with kManifestExpired; a manifest without an expiry never is fresh).
Result<UpdateManifest> read_signed_manifest(std::string_view bytes, const std::optional<std::string>& signature_file,
                                            std::string_view public_keys, std::chrono::system_clock::time_point now);

// Where the update comes from and what it is compared with.
struct UpdateChannel {
    std::string manifest_url{kUpdateManifestUrl};
    std::string running_version{kAppVersion};
    // The trusted minisign public keys, Base64, separated by commas.
    std::string public_key{compiled_update_public_key()};
    std::chrono::milliseconds manifest_timeout = kManifestTimeout;
    std::chrono::milliseconds download_timeout = kDownloadTimeout;
    std::uint64_t max_archive_size = kMaxArchiveSize;
    // Whose archive is installed, and the running system's version where its archive names the
    // oldest it starts on (macOS).
    UpdatePlatform platform = kThisPlatform;
    std::optional<std::string> os_version = running_macos_version();
};

// The channel's manifest and its signature, fetched afresh and judged (read_signed_manifest).
Result<UpdateManifest> fetch_manifest(const UpdateChannel& channel,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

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
