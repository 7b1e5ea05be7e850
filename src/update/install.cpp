#include "update/install.hpp"

#include <unistd.h>

#include <system_error>

#include "support/log.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "update/apply.hpp"
#include "update/manifest.hpp"
#include "update/place.hpp"
#include "update/signature.hpp"

namespace tarnik {

namespace {

Result<Json> install_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                          const std::function<Failure(ArchiveFile, const std::string&)>& apply,
                          const DownloadProgress& progress, const InstallGuards& guards) {
    // The check is repeated here: an earlier answer of check_update is not relied on.
    const auto now = guards.clock ? guards.clock() : std::chrono::system_clock::now();
    auto manifest = fetch_manifest(channel.manifest_url, now, channel.manifest_timeout);
    if (!manifest) return fail(manifest.error());
    const auto nothing_newer = [&] {
        log_info("update install: nothing newer than " + channel.running_version + " to install");
        return Json(nullptr);
    };
    if (!version_gt(manifest->version, channel.running_version)) return nothing_newer();
    const auto artifact = platform_artifact(*manifest, channel.platform);
    if (!artifact) return nothing_newer();
    if (auto runs = judge_platform_minimum(*manifest, channel.platform, channel.os_version); !runs)
        return fail(runs.error());
    const std::string version(trim_unicode_space(manifest->version));
    if (guards.unattended && guards.state && guards.state->failed(version))
        return fail(Reason::channel_known_not_to_start, std::string(kKnownNotToStart));
    if (guards.unattended && guards.backoff && !guards.backoff->allows(version))
        return fail(Reason::channel_not_retried, std::string(kNotRetried));
    if (guards.unattended && manifest->rollout) {
        if (manifest->rollout->paused) return fail(Reason::channel_rollout_paused, std::string(kRolloutPaused));
        // The place in line is drawn (and kept) only once a rollout asks for it.
        const double position =
            manifest->rollout->hours > 0 && guards.rollout_position ? guards.rollout_position() : 0.0;
        if (!rollout_reached(manifest->rollout, position, now))
            return fail(Reason::channel_rollout_waiting, std::string(kRolloutNotYet));
    }

    log_info("update install: version " + version + (guards.unattended ? " (unattended)" : "") + " from " +
             artifact->url);
    const auto attempt = [&]() -> Result<Json> {
        // Everything that can be judged before the download is: a bundle that cannot be replaced,
        // or a signature made for another version or archive, costs no download.
        if (guards.check_place)
            if (auto place = guards.check_place(); !place) return fail(place.error());
        const std::string file = archive_file_name(artifact->url);
        const SignedFor signed_for{version, file};
        if (auto text = check_signature_text(artifact->signature, channel.public_key, signed_for); !text)
            return fail(text.error());

        auto archive = create_archive_file(archive_path);
        if (!archive) return fail(archive.error());
        // An archive that fails a check is of no use to anyone; it goes at once.
        auto refuse = [&](Failure failure) -> Result<Json> {
            std::error_code ignored;
            std::filesystem::remove(archive->path, ignored);
            return fail(std::move(failure));
        };
        if (auto downloaded = download_verified(*archive, artifact->url, artifact->sha256, channel.download_timeout,
                                                progress, channel.max_archive_size);
            !downloaded)
            return refuse(downloaded.error());
        if (auto verified = verify_signature(*archive, artifact->signature, channel.public_key, signed_for); !verified)
            return refuse(verified.error());
        log_info("update install: version " + version + " downloaded (" + std::to_string(archive->size) +
                 " bytes), its digest and signature verified");
        return fail(apply(std::move(*archive), version));
    };
    auto result = attempt();
    // Another install of this bundle running is no failure of the version.
    if (!result && guards.backoff && result.error().reason != Reason::install_busy) guards.backoff->failed(version);
    return result;
}

}  // namespace

Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                 const std::function<Failure(ArchiveFile, const std::string&)>& apply,
                                 const DownloadProgress& progress, const InstallGuards& guards) {
    auto result = install_from(channel, archive_path, apply, progress, guards);
    if (!result) {
        // A version that waits for this install's turn in a staged rollout, or whose rollout is
        // paused, is no failure: the log tells it as an outcome, not as an error.
        const Reason reason = result.error().reason;
        if (reason == Reason::channel_rollout_waiting || reason == Reason::channel_rollout_paused)
            log_info("update install: " + result.error().logged());
        else
            log_error("update install failed: " + result.error().logged());
    }
    return result;
}

Result<Json> install_update(ShellPort& shell, std::function<void()> stop_engine, std::function<void()> hold_engine,
                            std::function<void()> release_engine, const std::optional<std::string>& mode) {
    auto progress = throttled_progress([&shell](std::uint64_t received, std::optional<std::uint64_t> total) {
        shell.emit(kUpdateProgressEvent, Json{{"received", received}, {"total", total ? Json(*total) : Json(nullptr)}});
    });
    const bool unattended = mode && *mode == "unattended";
    InstallGuards guards{
        .check_place =
            [] {
                auto exe = current_exe_path();
                if (!exe) return Status(fail(exe.error()));
                if (auto place = check_bundle_place(*exe); !place) return place;
                auto bundle = running_bundle_of(*exe);
                if (!bundle) return Status(fail(bundle.error()));
                return check_no_install_running(bundle->parent_path());
            },
        .backoff = &update_backoff(),
        .state = &launcher_state_file(),
        .unattended = unattended,
        .rollout_position = [] { return launcher_state_file().rollout_position(); },
    };
    return install_update_from(
        UpdateChannel{}, archive_file_path(system_temp_dir(), static_cast<long>(::getpid())),
        [&](ArchiveFile archive, const std::string& version) {
            return apply_update_macos(std::move(archive), InstallContext{.shell = shell,
                                                                         .stop_engine = stop_engine,
                                                                         .hold_engine = hold_engine,
                                                                         .release_engine = release_engine,
                                                                         .unattended = unattended,
                                                                         .new_version = version});
        },
        progress, guards);
}

}  // namespace tarnik
