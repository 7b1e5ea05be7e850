#pragma once
// The update manifest: what the update channel publishes, and how the launcher reads it.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/utf8.hpp"

namespace tarnik {

// A staged rollout: the version reaches the installs one after another over `hours` from
// `start`, each install at its own place in line, unless the rollout is paused.
struct Rollout {
    std::chrono::sys_time<std::chrono::milliseconds> start;
    double hours = 0;
    bool paused = false;
    bool operator==(const Rollout&) const = default;
};

// A delta that rebuilds this version from an earlier one's bundle.
struct DeltaArtifact {
    std::string from;  // the version whose bundle it is made from
    std::string url;
    std::string sha256;
    std::string signature;  // Base64 of the .minisig file
    bool operator==(const DeltaArtifact&) const = default;
};

// The page's locales, the only keys a manifest's release notes are read under.
inline constexpr std::array<std::string_view, 9> kNoteLocales = {"ko", "en", "ja", "zh-tw", "zh-cn",
                                                                 "vi", "th", "id", "ms"};
// The longest note shown, in characters (Unicode code points).
inline constexpr std::size_t kMaxNoteLength = 2000;

// The parsed manifest. Only `version` is required; an absent member and a null one both leave
// an optional field empty. Members with other names are ignored.
struct UpdateManifest {
    std::string version;
    std::optional<std::string> url;  // unprefixed artifact: carried, not used here
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    std::optional<std::string> mac;              // absolute URL of the .tar.gz holding the new bundle
    std::optional<std::string> mac_sha256;       // "macSha256"
    std::optional<std::string> mac_signature;    // "macSignature": Base64 of the .minisig file
    std::optional<std::string> linux_url;        // "linux": the same three for the Linux build's archive
    std::optional<std::string> linux_sha256;     // "linuxSha256"
    std::optional<std::string> linux_signature;  // "linuxSignature"
    // "macMinimumSystemVersion": the oldest macOS the macOS archive's bundle starts on, as its
    // Info.plist's LSMinimumSystemVersion says.
    std::optional<std::string> mac_minimum_system_version;
    // "expires": until when the signed manifest may be believed, an RFC 3339 time in UTC. Past
    // it, the channel is out of date: an old manifest served again (a stale cache, a frozen
    // mirror) must not keep saying "nothing newer" for ever.
    std::optional<std::string> expires;
    // "rollout": {"start": RFC 3339 time in UTC, "hours": a number >= 0, "paused": a boolean
    // (false when absent)}; absent or null: everyone at once.
    std::optional<Rollout> rollout;
    // "notes": the release notes by locale, only the valid ones (a locale of kNoteLocales, a
    // plain text of 1 to kMaxNoteLength characters without control characters other than line
    // breaks and tabs); empty when there are none, or when the member has another shape (a free
    // text, as older channels publish), which is not read.
    std::map<std::string, std::string> notes;
    // "macDeltas" and "linuxDeltas": the deltas from earlier versions to this one, each
    // {"from", "url", "sha256", "signature"} (all texts). Only complete entries are kept; a member
    // of another shape is not read (the full archive is always there to fall back on).
    std::vector<DeltaArtifact> mac_deltas;
    std::vector<DeltaArtifact> linux_deltas;
};

// Which of the manifest's archives a build installs. One manifest serves every platform, each
// with its own members; a build never installs another platform's bundle.
enum class UpdatePlatform { macos, linux_desktop };

#if defined(__APPLE__)
inline constexpr UpdatePlatform kThisPlatform = UpdatePlatform::macos;
#else
inline constexpr UpdatePlatform kThisPlatform = UpdatePlatform::linux_desktop;
#endif

// The archive to install: where it lies, its digest and its signature text.
struct PlatformArtifact {
    std::string url;
    std::string sha256;
    std::string signature;
};

// Reads a manifest strictly: one JSON object (only white space after it), each known member at
// most once, known members strings or null; `rollout` an object whose `start` and `hours` are
// given, each member at most once (its other members are not read); `notes` anything (only an
// object of texts is read). Errors read "{description} at line {l} column {c}":
// "missing field `version`", "duplicate field `mac`", "invalid type: integer `5`, expected a
// string", "expected value" for text that cannot begin a JSON value (an error page), and the JSON
// library's own description of any other syntax error.
Result<UpdateManifest> parse_manifest(std::string_view text);

// True when `candidate` is strictly newer than `reference`: both are trimmed, stripped of every
// leading "v", split at ".", "-" and "+", and compared piece by piece as unsigned numbers (a
// piece that is not a plain 64-bit decimal number counts as 0; missing pieces count as 0).
bool version_gt(std::string_view candidate, std::string_view reference);

// Whether two version texts stand for the same version under the launcher's ordering: neither is
// newer than the other. A new instance that proves with another version than the one installed
// would find itself older than the channel again and update for ever.
bool same_version(std::string_view a, std::string_view b);

// The platform's artifact when its three members are all present: `mac`, `macSha256` and
// `macSignature` on macOS; `linux`, `linuxSha256` and `linuxSignature` on Linux.
std::optional<PlatformArtifact> platform_artifact(const UpdateManifest& manifest,
                                                  UpdatePlatform platform = kThisPlatform);

// The platform's delta from `running_version` (same_version), when the manifest lists one.
std::optional<DeltaArtifact> platform_delta(const UpdateManifest& manifest, std::string_view running_version,
                                            UpdatePlatform platform = kThisPlatform);

// Whether an unattended install takes the version now, at its install's place `position` in
// [0, 1) in the line of the rollout: no rollout, or one of no hours, takes it at once; a paused
// one never; otherwise once `now` >= start + position x hours.
bool rollout_reached(const std::optional<Rollout>& rollout, double position, std::chrono::system_clock::time_point now);

// Reads an RFC 3339 time in UTC ("2027-01-02T16:00:00Z", a fraction of a second and "+00:00"
// allowed); nothing for any other text.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parse_utc_time(std::string_view text);

// The text with which a check declines a version whose macOS archive needs a newer macOS than the
// one running: "새 버전은 macOS {minimum} 이상이 필요함 — 업데이트를 제공하지 않습니다."
inline constexpr std::string_view kNeedsMacosPrefix = "새 버전은 macOS ";
inline constexpr std::string_view kNeedsMacosSuffix = " 이상이 필요함 — 업데이트를 제공하지 않습니다.";
std::string needs_macos_text(std::string_view minimum);

// Whether this system can run the platform's archive at all, as the manifest says, before anything
// is downloaded: on macOS, a `macMinimumSystemVersion` newer than `os_version` declines (with
// needs_macos_text). No minimum, an unknown system version, or another platform: nothing to judge
// here (the unpacked bundle is checked again before it replaces the running one).
Status judge_platform_minimum(const UpdateManifest& manifest, UpdatePlatform platform,
                              const std::optional<std::string>& os_version);

}  // namespace tarnik
