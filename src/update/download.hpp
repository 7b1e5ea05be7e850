#pragma once
// An update's archive: the file it is downloaded into, kept open from the download to the
// unpacking, and the download itself, checked on the way against the size floor and the published
// SHA-256 digest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace tarnik {

// The archive download ends when no byte has moved for this long, and in any case after the
// generous total: a large bundle on a slow line still arrives, a dead one does not hold us.
inline constexpr std::chrono::milliseconds kDownloadStall = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(30);
// Anything smaller is an error page or a truncated file, never a launcher: a macOS bundle with
// its libraries is several MB, a Linux one (the system provides the libraries) several hundred KB.
inline constexpr std::size_t kMinMacArchiveSize = 1'000'000;
inline constexpr std::size_t kMinLinuxArchiveSize = 100'000;
#if defined(__APPLE__)
inline constexpr std::size_t kMinArchiveSize = kMinMacArchiveSize;
#else
inline constexpr std::size_t kMinArchiveSize = kMinLinuxArchiveSize;
#endif
// The most a host can make us read of an archive: a launcher archive is a few dozen MiB. Past this
// the answer is refused, before it fills the disk.
inline constexpr std::uint64_t kMaxArchiveSize = std::uint64_t{1} << 30;
inline constexpr std::string_view kArchiveTooLarge = "다운로드가 너무 큽니다 (1 GiB 초과) — 설치를 중단합니다.";

// The archive file of one update: created afresh, exclusive and owner-only, and kept open from
// the download to the unpacking. Everything after the download reads it through `fd`, never by
// its name, which in a shared temporary folder someone else could point at another file.
struct ArchiveFile {
    // What the file holds: the whole bundle as a gzip-compressed tar, or a delta (delta.hpp) that
    // rebuilds it from the running bundle's own files.
    enum class Kind : std::uint8_t { full, delta };
    Fd fd;
    std::filesystem::path path;
    std::uint64_t size = 0;  // bytes written
    Kind kind = Kind::full;
};

// "{temp_dir}/halvorin-update-{pid}.tar.gz"
std::filesystem::path archive_file_path(const std::filesystem::path& temp_dir, long pid);

// The delta's file beside the archive's: "halvorin-update-{pid}.delta" for
// "halvorin-update-{pid}.tar.gz".
std::filesystem::path delta_file_path(const std::filesystem::path& archive_path);

// A delta is as small as the change it carries; below its own first line it is an error page or
// a cut-off download (its digest and signature judge the rest).
inline constexpr std::size_t kMinDeltaSize = 16;

// Creates the archive file: whatever lies at that name (a leftover of an earlier attempt, or
// something another user placed in a shared temporary folder) is removed first, and the file is
// then created exclusively, owner-only, without following a link.
Result<ArchiveFile> create_archive_file(const std::filesystem::path& path);

// Appends `bytes` to the archive file. A failed write (typically a full disk) removes the file:
// an incomplete archive is of no use, and on a full disk it would hold the last free space.
Status append_archive(ArchiveFile& file, std::string_view bytes);

// The expected digest as published, made comparable: surrounding white space removed, every
// leading "sha256:" removed, A-Z lowered.
std::string normalize_digest(std::string_view published);

// How far a download is: the bytes received so far, and the announced length when the server
// gave one.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The page event that reports an update download's progress, with {"received": n, "total": n}
// ("total" null when the length is unknown).
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

// Passes progress on to `report` only when it shows: at the first piece, at every whole percent,
// at the end, and, while the length is unknown, at most every `interval`. Keeps the page's thread
// free of an event per network read.
DownloadProgress throttled_progress(std::function<void(std::uint64_t, std::optional<std::uint64_t>)> report,
                                    std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// The most times one download continues a body that broke off, before it gives up.
inline constexpr int kMaxDownloadResumes = 3;

// Downloads the archive into `file` as it arrives (status not looked at), hashing it on the way,
// so the archive is never held in memory. Then checks the whole file: the size floor, then the
// digest. A file over `max_size` is refused as soon as it shows. `progress`, when given, follows
// the file as it fills: the bytes in it, against the length the host announced for the whole.
//
// A body that breaks off once some of it has arrived (the connection reset or closed early, a
// stall) is continued where it stopped, up to kMaxDownloadResumes times within `timeout`: a
// range request for the rest, on the condition (If-Range) that the host still has the file the
// bytes came from, named by its strong ETag or else its Last-Modified. A host that sends the
// whole file instead is taken from the start again, into the same file; an answer that fits
// neither is dropped for a new request of the whole file. Without either validator nothing is
// continued: the rest could be of another file. Nothing else is tried again.
// `min_size` is the size floor: kMinArchiveSize for an archive, kMinDeltaSize for a delta.
Status download_verified(ArchiveFile& file, const std::string& url, std::string_view expected_digest,
                         std::chrono::milliseconds timeout = kDownloadTimeout,
                         const DownloadProgress& progress = nullptr, std::uint64_t max_size = kMaxArchiveSize,
                         std::uint64_t min_size = kMinArchiveSize);

}  // namespace tarnik
