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

// Whether a failure of the install from a delta leaves the whole archive worth trying: its
// rebuild, up to the check of the rebuilt bundle against the signed listing. A failure after that
// (the bundle cannot start here, the swap, its proof) would be the same for the whole archive's
// bundle, and an install that is busy elsewhere is busy for either.
bool rebuild_failed(Reason reason) {
    return reason == Reason::delta_malformed || reason == Reason::delta_old_mismatch ||
           reason == Reason::delta_result_mismatch || reason == Reason::delta_failed;
}

Result<Json> install_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                          const std::function<Failure(ArchiveFile, const std::string&)>& apply,
                          const DownloadProgress& progress, const InstallGuards& guards) {
    // The check is repeated here: an earlier answer of check_update is not relied on.
    const auto now = guards.clock ? guards.clock() : std::chrono::system_clock::now();
    auto manifest = fetch_manifest(channel, now);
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
    // Judges the signature text, downloads into a new file at `path`, checks the size floor, the
    // digest and the signature on the whole file. A file that fails a check is removed at once.
    const auto fetch = [&](const std::string& url, const std::string& digest, const std::string& signature,
                           const SignedFor& signed_for, const std::filesystem::path& path, ArchiveFile::Kind kind,
                           std::uint64_t min_size) -> Result<ArchiveFile> {
        // A signature made for another version or file costs no download.
        if (auto text = check_signature_text(signature, channel.public_key, signed_for); !text)
            return fail(text.error());
        auto file = create_archive_file(path);
        if (!file) return fail(file.error());
        auto refuse = [&](Failure failure) -> Result<ArchiveFile> {
            std::error_code ignored;
            std::filesystem::remove(file->path, ignored);
            return fail(std::move(failure));
        };
        if (auto downloaded = download_verified(*file, url, digest, channel.download_timeout, progress,
                                                channel.max_archive_size, min_size);
            !downloaded)
            return refuse(downloaded.error());
        if (auto verified = verify_signature(*file, signature, channel.public_key, signed_for); !verified)
            return refuse(verified.error());
        file->kind = kind;
        return std::move(*file);
    };
    const auto attempt = [&]() -> Result<Json> {
        // A bundle that cannot be replaced costs no download.
        if (guards.check_place)
            if (auto place = guards.check_place(); !place) return fail(place.error());
        // A delta from the running version first: most files of a release are the ones this
        // bundle already has. Anything that goes wrong on its way, up to the rebuilt bundle's check
        // against its signed listing, falls back to the whole archive, once.
        if (const auto delta = platform_delta(*manifest, channel.running_version, channel.platform)) {
            const std::string file = archive_file_name(delta->url);
            const std::string from(trim_unicode_space(delta->from));
            const SignedFor signed_for{version, file, from};
            auto fetched = fetch(delta->url, delta->sha256, delta->signature, signed_for, delta_file_path(archive_path),
                                 ArchiveFile::Kind::delta, kMinDeltaSize);
            Failure failed;
            if (fetched) {
                log_info("update install: version " + version + ": the delta from " + from + " downloaded (" +
                         std::to_string(fetched->size) + " bytes), its digest and signature verified");
                failed = apply(std::move(*fetched), version);
                if (!rebuild_failed(failed.reason)) return fail(std::move(failed));
            } else {
                // Whatever kept the delta from arriving whole and signed.
                failed = fetched.error();
            }
            log_info("update install: the delta from " + from + " could not be used (" + failed.logged() +
                     "); downloading the whole archive");
        }
        const std::string file = archive_file_name(artifact->url);
        const SignedFor signed_for{version, file};
        auto archive = fetch(artifact->url, artifact->sha256, artifact->signature, signed_for, archive_path,
                             ArchiveFile::Kind::full, kMinArchiveSize);
        if (!archive) return fail(archive.error());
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
