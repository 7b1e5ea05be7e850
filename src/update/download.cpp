// The archive file and its download. The download makes the first two of the three checks an
// archive passes before anything else uses it: the size floor and the published SHA-256 digest
// (the third is the minisign signature made with the key built into the launcher).
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/digest.hpp"
#include "support/http.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace tarnik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooSmall = "다운로드 크기가 비정상적으로 작습니다.";
constexpr std::string_view kDigestMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";

}  // namespace

fs::path archive_file_path(const fs::path& temp_dir, long pid) {
    return temp_dir / ("halvorin-update-" + std::to_string(pid) + ".tar.gz");
}

Result<ArchiveFile> create_archive_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    // If the old entry could not be removed, creating fails and so does the install.
    ArchiveFile file{Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)), path, 0};
    if (!file.fd.valid()) return fail(last_os_error());
    return file;
}

Status append_archive(ArchiveFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::unlink(file.path.c_str());
            return fail(os_error_text(err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        file.size += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::string normalize_digest(std::string_view published) {
    std::string_view d = trim_unicode_space(published);
    while (d.starts_with("sha256:")) d.remove_prefix(7);
    std::string out(d);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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
        bool show = !last.any;
        std::uint64_t percent = 0;
        if (total && *total > 0) {
            // received * 100 could overflow only for bodies beyond 184 PB; divide first there.
            percent = received >= *total             ? 100
                      : received <= UINT64_MAX / 100 ? received * 100 / *total
                                                     : received / (*total / 100 + 1);
            show = show || percent != last.percent;
        } else {
            show = show || now - last.at >= interval;
        }
        if (!show) return;
        last = {true, percent, now};
        report(received, total);
    };
}

Status download_verified(ArchiveFile& file, const std::string& url, std::string_view expected_digest,
                         std::chrono::milliseconds timeout, const DownloadProgress& progress, std::uint64_t max_size) {
    // Each piece goes to the file as it arrives and is hashed on the way, while it is still in
    // the cache: one pass, overlapped with the transfer, and no more memory for a larger archive.
    Sha256 digest;
    HttpRequest request;
    request.url = url;
    request.total_timeout = timeout;
    request.stall_timeout = kDownloadStall;
    request.body_limit = max_size;
    request.body_limit_error = Failure(Reason::download_too_large, std::string(kArchiveTooLarge));
    request.body_sink = [&file](std::string_view piece) { return append_archive(file, piece); };
    request.on_body = [&digest](std::string_view piece) { digest.update(piece); };
    request.on_progress = progress;
    auto response = http_send(request);
    if (!response) {
        Failure failed = response.error();
        if (failed.reason == Reason::unspecified) failed.reason = Reason::download_failed;
        return fail(std::move(failed));
    }
    // The status is not looked at: an error page is refused by the size floor or the digest. Both
    // are checked on the file as it lies on the disk, not on what was meant to be written.
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return fail(Reason::download_failed, last_os_error());
    if (static_cast<std::uint64_t>(st.st_size) != file.size)
        return fail(Reason::download_digest_mismatch, std::string(kDigestMismatch),
                    "the file's size is not what was written");
    if (file.size < kMinArchiveSize) return fail(Reason::download_too_small, std::string(kTooSmall));
    // A library failure gives no digest, which matches no published one.
    const auto got = digest.finish();
    if (!got || hex_lower(got->data(), got->size()) != normalize_digest(expected_digest))
        return fail(Reason::download_digest_mismatch, std::string(kDigestMismatch));
    return {};
}

}  // namespace tarnik
