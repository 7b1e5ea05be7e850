// The archive file and its download. The download makes the first two of the three checks an
// archive passes before anything else uses it: the size floor and the published SHA-256 digest
// (the third is the minisign signature made with the key built into the launcher).
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "support/digest.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace tarnik {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooSmall = "다운로드 크기가 비정상적으로 작습니다.";
constexpr std::string_view kDigestMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";

// Only a strong ETag says that two bodies are the same byte for byte, which joining pieces of
// them needs; a weak one ("W/...") says only that they mean the same.
bool is_strong_etag(std::string_view tag) { return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"'; }

// What names the file a body came from, as the host sent it with the body.
struct Validators {
    std::optional<std::string> etag;  // as sent, strong or weak
    std::optional<std::string> last_modified;

    static Validators of(const HttpHead& head) { return {head.header("ETag"), head.header("Last-Modified")}; }
    // What a request for the rest may name the file by: none when the host gave nothing usable.
    std::optional<std::string> if_range() const {
        if (etag && is_strong_etag(*etag)) return etag;
        return last_modified;
    }
};

std::optional<std::uint64_t> number(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A Content-Range of bytes: "bytes FIRST-LAST/COMPLETE", COMPLETE "*" when the host does not know.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
};

std::optional<ContentRange> content_range(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (text.size() < kUnit.size() || !std::ranges::equal(text.substr(0, kUnit.size()), kUnit, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
        return std::nullopt;
    text.remove_prefix(kUnit.size());
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = number(text.substr(0, dash));
    const auto last = number(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    if (const std::string_view complete = text.substr(slash + 1); complete != "*") {
        range.complete = number(complete);
        if (!range.complete || *last >= *range.complete) return std::nullopt;
    }
    return range;
}

// Whether a 206 answer to "the rest from `offset`" continues the file in hand: it starts exactly
// there, runs to the file's end, and is of the same file.
bool continues_file(const HttpHead& head, std::uint64_t offset, const Validators& held) {
    const auto range = content_range(head.header("Content-Range").value_or(""));
    if (!range || range->first != offset) return false;
    if (range->complete && range->last + 1 != *range->complete) return false;
    const Validators part = Validators::of(head);
    if (part.etag && part.etag != held.etag) return false;
    // Named by its date, the file must still carry that date.
    const bool by_date = !(held.etag && is_strong_etag(*held.etag));
    return !(by_date && part.last_modified && part.last_modified != held.last_modified);
}

}  // namespace

fs::path delta_file_path(const fs::path& archive_path) {
    std::string name = archive_path.filename().string();
    if (name.ends_with(".tar.gz")) name.resize(name.size() - 7);
    return archive_path.parent_path() / (name + ".delta");
}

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
                         std::chrono::milliseconds timeout, const DownloadProgress& progress, std::uint64_t max_size,
                         std::uint64_t min_size) {
    const auto deadline = Clock::now() + timeout;
    const Failure too_large(Reason::download_too_large, std::string(kArchiveTooLarge));
    // Each piece goes to the file as it arrives and is hashed on the way, while it is still in
    // the cache: one pass, overlapped with the transfer, and no more memory for a larger archive.
    // The digest is always of exactly the bytes in the file.
    std::optional<Sha256> digest;
    digest.emplace();
    // Back to an empty file, for a body that is the whole file again.
    const auto start_over = [&]() -> Status {
        if (file.size == 0) return {};
        if (::ftruncate(file.fd.get(), 0) != 0 || ::lseek(file.fd.get(), 0, SEEK_SET) != 0)
            return fail(Reason::download_failed, last_os_error());
        file.size = 0;
        digest.emplace();
        return {};
    };

    Validators held;                // of the file whose bytes are in `file`
    bool ask_rest = false;          // the next request asks for the rest of the file, not all of it
    std::optional<Failure> broken;  // why the body last broke off
    int resumes = 0;
    for (int attempt = 1;; ++attempt) {
        const std::uint64_t offset = file.size;
        const bool ranged = ask_rest;
        std::uint64_t part_offset = 0;  // where this answer's body lies in the file
        std::uint64_t taken = 0;        // bytes of this answer in the file
        bool stopped = false;           // ended by us (the file, the cap): final
        bool refused = false;           // an answer that does not continue the file

        HttpRequest request;
        request.url = url;
        request.total_timeout = std::max(std::chrono::milliseconds(1),
                                         std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        request.stall_timeout = kDownloadStall;
        // The cap is on the file; the part's own share is judged as it comes.
        request.body_limit = max_size;
        request.body_limit_error = too_large;
        if (ranged)
            request.headers = {{"Range", "bytes=" + std::to_string(offset) + "-"}, {"If-Range", *held.if_range()}};
        request.on_head = [&](const HttpHead& head) -> Status {
            if (ranged && head.status == 206) {
                if (!continues_file(head, offset, held)) {
                    refused = true;
                    return fail(Reason::download_failed, "the answer does not continue the file");
                }
                const auto range = content_range(*head.header("Content-Range"));
                if (range->last >= max_size) {
                    stopped = true;
                    return fail(too_large);
                }
                part_offset = offset;
                return {};
            }
            if (ranged && head.status != 200) {
                refused = true;
                return fail(Reason::download_failed, "the answer does not continue the file");
            }
            // The body is the whole file (the host ignored the range, or has another file now).
            if (ranged)
                log_info("update download: the host sends the whole file again (attempt " + std::to_string(attempt) +
                         ")");
            if (auto emptied = start_over(); !emptied) {
                stopped = true;
                return emptied;
            }
            held = Validators::of(head);
            return {};
        };
        request.body_sink = [&](std::string_view piece) -> Status {
            if (file.size > max_size || piece.size() > max_size - file.size) {
                stopped = true;
                return fail(too_large);
            }
            if (auto appended = append_archive(file, piece); !appended) {
                stopped = true;
                return appended;
            }
            taken += piece.size();
            return {};
        };
        request.on_body = [&digest](std::string_view piece) { digest->update(piece); };
        if (progress)
            request.on_progress = [&](std::uint64_t, std::optional<std::uint64_t> total) {
                progress(file.size, total ? std::optional<std::uint64_t>(part_offset + *total) : std::nullopt);
            };

        auto response = http_send(request);
        if (response) break;
        Failure failed = std::move(response.error());
        if (failed.reason == Reason::unspecified) failed.reason = Reason::download_failed;
        if (stopped) return fail(std::move(failed));
        const bool out_of_time = Clock::now() >= deadline;
        if (refused) {
            // What the host sent is of no use for the bytes in hand: the whole file, afresh.
            if (resumes == kMaxDownloadResumes || out_of_time) return fail(std::move(*broken));
            ++resumes;
            ask_rest = false;
            log_info("update download: the host did not continue at " + std::to_string(offset) +
                     " bytes; starting again (attempt " + std::to_string(attempt + 1) + ")");
            continue;
        }
        // Only a body that broke off is continued: nothing else would go better a second time.
        if (taken == 0 || failed.reason != Reason::download_failed || resumes == kMaxDownloadResumes || out_of_time)
            return fail(std::move(failed));
        if (!held.if_range()) {
            log_info("update download: broke off at " + std::to_string(file.size) +
                     " bytes; the host named the file by no ETag or Last-Modified, so it is not continued");
            return fail(std::move(failed));
        }
        ++resumes;
        ask_rest = true;
        log_info("update download: resuming at " + std::to_string(file.size) + " bytes (attempt " +
                 std::to_string(attempt + 1) + ") after " + failed.logged());
        broken = std::move(failed);
    }
    // The status is not looked at: an error page is refused by the size floor or the digest. Both
    // are checked on the file as it lies on the disk, not on what was meant to be written.
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return fail(Reason::download_failed, last_os_error());
    if (static_cast<std::uint64_t>(st.st_size) != file.size)
        return fail(Reason::download_digest_mismatch, std::string(kDigestMismatch),
                    "the file's size is not what was written");
    if (file.size < min_size) return fail(Reason::download_too_small, std::string(kTooSmall));
    // A library failure gives no digest, which matches no published one.
    const auto got = digest->finish();
    if (!got || hex_lower(got->data(), got->size()) != normalize_digest(expected_digest))
        return fail(Reason::download_digest_mismatch, std::string(kDigestMismatch));
    return {};
}

}  // namespace tarnik
