/*
 * Asks the update channel for its manifest and, when that names a newer version for this platform,
 * either reports the version or carries an archive from download to hand-over. The check and the
 * install both go through fetch_manifest and then judge version, artifact and system minimum in
 * the same order. In both, a JSON null means there is nothing to install, while an error means a
 * step failed or refused. The install cores take their channel, guards and apply step as
 * parameters; the two commands at the ends bind them to the compiled-in channel and this process.
 */
#include "update/update.hpp"

#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace tarnik {

// The query is appended as it is, so manifest_url must not carry one of its own. The cast drops
// fractions: a clock at 1000.9 s gives "?t=1000".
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
        // Only a failure without a reason becomes channel_unreachable; one that already has a
        // reason, such as the channel_too_large set above, keeps it.
        if (failed.reason == Reason::unspecified) failed.reason = Reason::channel_unreachable;
        return fail(std::move(failed));
    }
    // The status is not looked at: an error page fails as a document that is not a manifest.
    return parse_manifest(utf8_lossy(response->body));
}

Result<Json> check_update_from(const UpdateChannel& channel) {
    auto manifest = fetch_manifest(channel.manifest_url, std::chrono::system_clock::now(), channel.manifest_timeout);
    if (!manifest) return fail(manifest.error());
    // Being newer is judged first, so a manifest that offers nothing newer answers null even if
    // its system minimum would not be met here.
    if (!version_gt(manifest->version, channel.running_version)) return Json(nullptr);
    if (!platform_artifact(*manifest, channel.platform)) return Json(nullptr);
    // A version this system cannot run is not offered; the check says which system it needs.
    if (auto runs = judge_platform_minimum(*manifest, channel.platform, channel.os_version); !runs)
        return fail(runs.error());
    return Json(manifest->version);
}

Result<Json> check_update() { return check_update_from(UpdateChannel{}); }

// What was last shown lives in the returned closure: each call starts afresh, and a copied
// std::function goes on from its own copy. Nothing locks it, so calls must not overlap.
DownloadProgress throttled_progress(std::function<void(std::uint64_t, std::optional<std::uint64_t>)> report,
                                    std::chrono::milliseconds interval) {
    struct Last {
        bool any = false;
        std::uint64_t percent = 0;
        std::chrono::steady_clock::time_point at;
    };
    return [report = std::move(report), interval, last = Last{}](std::uint64_t received,
                                                                 std::optional<std::uint64_t> total) mutable {
        const auto now = std::chrono::steady_clock::now();
        // The first piece needs this rule: at 0 percent it would equal the initial value of
        // last.percent and stay hidden.
        bool show = !last.any;
        std::uint64_t percent = 0;
        // An announced length of 0 is treated as unknown, which also keeps the division below from
        // dividing by zero. With a total of 5,000,000 bytes, 49,999 received is 0 percent and
        // 50,000 is 1; more bytes than announced stay at 100.
        if (total && *total > 0) {
            // received * 100 could overflow only for bodies beyond 184 PB; divide first there.
            percent = received >= *total ? 100
                      : received <= UINT64_MAX / 100 ? received * 100 / *total
                                                     : received / (*total / 100 + 1);
            show = show || percent != last.percent;
        } else {
            show = show || now - last.at >= interval;
        }
        // A hidden piece leaves `last` untouched, so the interval runs from the last report. At
        // 100 ms, pieces arriving at 0, 60 and 120 ms give reports at 0 and 120.
        if (!show) return;
        last = {true, percent, now};
        report(received, total);
    };
}

Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                 const std::function<Failure(ArchiveFile, const std::string&)>& apply,
                                 const DownloadProgress& progress, const InstallGuards& guards) {
    // The check is repeated here: an earlier answer of check_update is not relied on.
    auto manifest = fetch_manifest(channel.manifest_url, std::chrono::system_clock::now(), channel.manifest_timeout);
    if (!manifest) return fail(manifest.error());
    if (!version_gt(manifest->version, channel.running_version)) return Json(nullptr);
    const auto artifact = platform_artifact(*manifest, channel.platform);
    if (!artifact) return Json(nullptr);
    if (auto runs = judge_platform_minimum(*manifest, channel.platform, channel.os_version); !runs)
        return fail(runs.error());
    // Trimmed once and used from here on as the one key for the state file, the back-off, the
    // signature check and apply; remember_failed also stores versions trimmed, so the lookups
    // match.
    const std::string version(trim_unicode_space(manifest->version));
    // Both refusals stand outside `attempt`, so declining a version is not recorded as a further
    // failure of it. An install that is not unattended passes them and may try again.
    if (guards.unattended && guards.state && guards.state->failed(version)) return fail(Reason::channel_known_not_to_start, std::string(kKnownNotToStart));
    if (guards.unattended && guards.backoff && !guards.backoff->allows(version)) return fail(Reason::channel_not_retried, std::string(kNotRetried));

    // Gathers every exit from here on into one result, so the back-off is told in a single place
    // below. Failures before this point, such as an unreachable manifest, are not recorded against
    // the version.
    const auto attempt = [&]() -> Result<Json> {
        // Everything that can be judged before the download is: a bundle that cannot be replaced,
        // or a signature made for another version or archive, costs no download.
        if (guards.check_place)
            if (auto place = guards.check_place(); !place) return fail(place.error());
        const std::string file = archive_file_name(artifact->url);
        const SignedFor signed_for{version, file};
        // This has seen no archive bytes, so the full verify_signature after the download is still
        // needed.
        if (auto text = check_signature_text(artifact->signature, channel.public_key, signed_for); !text)
            return fail(text.error());

        auto archive = create_archive_file(archive_path);
        if (!archive) return fail(archive.error());
        // An archive that fails a check is of no use to anyone; it goes at once.
        auto refuse = [&](Failure failure) -> Result<Json> {
            // A removal error is dropped so that the caller gets the failure that led here. The
            // file may already be gone, since append_archive removes it when a write fails.
            std::error_code ignored;
            std::filesystem::remove(archive->path, ignored);
            return fail(std::move(failure));
        };
        if (auto downloaded = download_verified(*archive, artifact->url, artifact->sha256, channel.download_timeout,
                                                progress, channel.max_archive_size);
            !downloaded)
            return refuse(downloaded.error());
        // The digest comes from the same manifest as the URL and shows only that the two agree;
        // this check ties the bytes to the channel's public key.
        if (auto verified = verify_signature(*archive, artifact->signature, channel.public_key, signed_for); !verified)
            return refuse(verified.error());
        // Ownership of the open file passes to apply here, and `refuse` no longer covers it.
        // Whatever apply returns is an error, so this function never reports a finished install as
        // a value.
        return fail(apply(std::move(*archive), version));
    };
    auto result = attempt();
    // Another install of this bundle running is no failure of the version.
    if (!result && guards.backoff && result.error().reason != Reason::install_busy) guards.backoff->failed(version);
    return result;
}

Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                 const std::function<Failure(ArchiveFile)>& apply,
                                 const DownloadProgress& progress, const InstallGuards& guards) {
    // Capturing apply by reference is enough because the call ends before this function returns.
    return install_update_from(
        channel, archive_path,
        [&apply](ArchiveFile archive, const std::string&) { return apply(std::move(archive)); }, progress, guards);
}

Result<Json> install_update(ShellPort& shell, std::function<void()> stop_engine, std::function<void()> hold_engine,
                            std::function<void()> release_engine, const std::optional<std::string>& mode) {
    auto progress = throttled_progress([&shell](std::uint64_t received, std::optional<std::uint64_t> total) {
        shell.emit(kUpdateProgressEvent,
                   Json{{"received", received}, {"total", total ? Json(*total) : Json(nullptr)}});
    });
    // A missing mode, or text other than exactly "unattended", counts as started by the user and
    // skips the refusals of versions that failed before.
    const bool unattended = mode && *mode == "unattended";
    InstallGuards guards{
        .check_place = [] {
            auto exe = current_exe_path();
            if (!exe) return Status(fail(exe.error()));
            if (auto place = check_bundle_place(*exe); !place) return place;
            auto bundle = running_bundle_of(*exe);
            if (!bundle) return Status(fail(bundle.error()));
            // The lock lies on the folder that holds the bundle, hence the parent path. This only
            // asks whether another install is running and keeps no lock for the download that
            // follows.
            return check_no_install_running(bundle->parent_path());
        },
        .backoff = &update_backoff(),
        .state = &launcher_state_file(),
        .unattended = unattended,
    };
    // The process id in the archive's name keeps two running launchers from removing each other's
    // download, as create_archive_file first clears whatever has that name.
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
