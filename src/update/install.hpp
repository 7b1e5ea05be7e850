#pragma once
// The install command: the check repeated, what can be judged before the download, the verified
// download and then the replacement of the running bundle. The command uses the compiled-in
// channel; install_update_from takes the channel's values and the replacement as parameters so
// that tests can point it at loopback servers and short time-outs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ports/shell_port.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "update/backoff.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/state_file.hpp"

namespace tarnik {

// What an install judges before it downloads, and how it was started.
struct InstallGuards {
    std::function<Status()> check_place = nullptr;  // can the running bundle be replaced where it lies?
    UpdateBackoff* backoff = nullptr;               // versions whose install failed in this run
    const StateFile* state = nullptr;               // versions that could not start here, for good
    bool unattended = false;                        // not started by a press on the pill
    // This install's place in a staged rollout's line, in [0, 1); asked only when a rollout needs
    // it. None: the first place.
    std::function<double()> rollout_position = nullptr;
    // The time of the check, which a rollout is judged at. None: the system's clock.
    std::function<std::chrono::system_clock::time_point()> clock = nullptr;
};

// The texts with which an unattended install declines a version of a staged rollout: one whose
// rollout has not yet reached this install's place, and one whose rollout is paused.
inline constexpr std::string_view kRolloutNotYet =
    "단계적 배포 중인 버전 — 이 설치의 차례가 아직 오지 않아 자동 설치를 미룹니다.";
inline constexpr std::string_view kRolloutPaused = "배포가 일시 중지된 버전 — 자동 설치를 하지 않습니다.";

// The text with which an unattended install declines a version that could not start here before
// (refused before the swap, no proof, or a failed trial), in this run or an earlier one.
inline constexpr std::string_view kKnownNotToStart = "이 시스템에서 시작하지 못한 버전 — 자동 설치를 하지 않습니다.";

// The text with which an unattended install declines a version that already failed in this run.
inline constexpr std::string_view kNotRetried = "이번 실행에서 이미 실패한 버전 — 자동 설치를 다시 하지 않습니다.";

// Check, judge the place and the signature text, download into the archive file at
// `archive_path`, verify and then hand the file and the manifest's version to `apply`. Null when
// there is nothing newer with a complete artifact for this platform; an error text otherwise
// (`apply` returns only with one). An archive that fails a check is removed. Every failure is
// recorded for its version in the back-off (however the install was started); an unattended
// install declines a version found there, or in the state file, and a version whose staged
// rollout is paused or has not reached this install's place (a press on the pill takes it).
Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                 const std::function<Failure(ArchiveFile, const std::string&)>& apply,
                                 const DownloadProgress& progress = nullptr, const InstallGuards& guards = {});

// The command `install_update`: does not return after a completed install. The download's
// progress reaches the page as `update-progress` events. `mode` "unattended" marks the page's
// own attempts.
// `stop_engine` ends the engine before the new bundle starts; `hold_engine` and `release_engine`
// keep an engine that ends from being started again from the swap until a rollback.
Result<Json> install_update(ShellPort& shell, std::function<void()> stop_engine, std::function<void()> hold_engine,
                            std::function<void()> release_engine, const std::optional<std::string>& mode);

}  // namespace tarnik
