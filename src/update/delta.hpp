#pragma once
// An update delta: the new bundle described whole, with the bytes of each file taken from the
// running bundle where they are already there, a zstd patch against a running file where that
// file changed, and the compressed file where nothing can be patched. Most releases change a few
// files, so the delta is a small share of the full archive. tools/release/make_delta.py makes it.
//
// The file, byte for byte:
//
//   TARNIK-DELTA 1\n                 the magic line (the format's version)
//   <N>\n                            the index's length in bytes, decimal, no leading zero
//   <index>                          N bytes: one UTF-8 JSON object
//   <payload>                        the blobs, up to the end of the file
//
// The index:
//
//   {"from": "<old version>", "version": "<new version>", "bundle": "TARNIK.app", "mode": M,
//    "entries": [...], "removed": ["<path>", ...]}
//
// "bundle" names the folder the delta was made from (informational: the user may have renamed the
// installed one) and "mode" is its own permission bits. Every path is relative to the bundle
// folder, "/"-separated, without empty, "." or ".." segments, NUL or backslash. The entries list
// the whole new bundle, every parent folder before what it holds:
//
//   {"path": P, "type": "dir", "mode": M}
//   {"path": P, "type": "link", "target": T}     a relative target that stays inside the bundle
//   {"path": P, "type": "file", "mode": M, "size": S, "sha256": H, "source": SOURCE}
//
// with SOURCE one of
//
//   {"copy": OLD_PATH, "sha256": H}               the running bundle's file, as it is (OLD_PATH
//                                                 differs from P for a renamed file)
//   {"patch": BLOB, "old": OLD_PATH, "sha256": OLD_H}
//                                                 a zstd frame made with the running file as its
//                                                 prefix (zstd --patch-from=OLD NEW)
//   {"whole": BLOB}                               a zstd frame of the file alone
//
// and BLOB = {"offset": O, "length": L}, O counted from the start of the payload. M is a number
// from 0 to 0777 (no set-uid, set-gid or sticky bit), H a SHA-256 in 64 lower-case hexadecimal
// digits. "removed" names the running bundle's paths that have no place in the new one; it is
// informational, and none of them may be an entry.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/digest.hpp"
#include "support/result.hpp"

namespace tarnik {

// The core's own texts for a delta that cannot be used: each install falls back to the archive.
inline constexpr std::string_view kDeltaMalformed = "업데이트 차분 파일을 읽을 수 없음 — 전체 파일로 다시 받습니다.";
inline constexpr std::string_view kDeltaOldMismatch =
    "설치된 앱의 파일이 차분을 만든 버전과 다름 — 전체 파일로 다시 받습니다.";
inline constexpr std::string_view kDeltaResultMismatch =
    "차분으로 만든 파일이 목록과 다름 — 전체 파일로 다시 받습니다.";
inline constexpr std::string_view kDeltaFailed = "차분으로 새 버전을 만들지 못함 — 전체 파일로 다시 받습니다.";

inline constexpr std::string_view kDeltaMagic = "TARNIK-DELTA 1\n";

// The largest file a patch is made against, and the largest file a patch makes. The running file
// is held in memory as the decoder's dictionary, and zstd's decoder keeps up to the frame's window
// of the output it made, which for a patch spans the new file: a patched file costs its old and
// its new size in memory. Larger files travel whole.
inline constexpr std::uint64_t kMaxPatchedFileBytes = std::uint64_t{1} << 30;

// Where a blob lies in the delta file: from the start of the file, not of the payload.
struct DeltaBlob {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct DeltaEntry {
    enum class Type : std::uint8_t { dir, link, file };
    enum class Source : std::uint8_t { copy, patch, whole };
    Type type = Type::dir;
    std::string path;
    std::uint32_t mode = 0;  // folders and files
    std::string target;      // links
    // Files.
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    Source source = Source::whole;
    std::string old_path;  // copy and patch: the running bundle's file
    Sha256Digest old_sha256{};
    DeltaBlob blob;  // patch and whole
};

struct DeltaIndex {
    std::string from, version, bundle;
    std::uint32_t mode = 0;            // the bundle folder's own
    std::uint64_t unpacked_bytes = 0;  // sum of the files' sizes
    std::vector<DeltaEntry> entries;   // every parent folder before what it holds
    std::vector<std::string> removed;
};

// Reads and judges the index of the delta open at `fd`, `file_size` bytes long, with pread (the
// descriptor's offset is left where it was). Refused with Reason::delta_malformed unless it has
// the form above, every path is well formed, names nothing below a link or a file, comes after
// its parent folder and only once; every link resolves inside the bundle (followed through the
// other links as the kernel will, no loops); every blob lies inside the payload; a copy keeps its
// file's digest; a patched file is no larger than kMaxPatchedFileBytes; and the files' sizes add
// up to at most kMaxUnpackedBytes (update/archive_listing.hpp). A read error is delta_failed.
Result<DeltaIndex> read_delta_index(int fd, std::uint64_t file_size);

// Makes the new bundle at `target`, a folder that does not exist yet inside an existing one, from
// the index, the blobs (read through `fd`) and the files of the running bundle at `old_bundle`.
// The running files are reached without following any link below `old_bundle`, and must have
// their listed size and digest (else delta_old_mismatch). Each file is streamed to the disk, cut
// off at its listed size, given its listed mode, then read back and checked against its listed
// size and digest (else delta_result_mismatch). Folders get their modes last, the bundle's own
// folder at the very end. Nothing is made through a link, and a name that already exists (two
// names that one case-insensitive file system takes for the same) fails with delta_failed, as
// does a failing read, write or decoder. On any failure what was made of `target` is left for
// the caller to remove.
Status rebuild_from_delta(int fd, const DeltaIndex& index, const std::filesystem::path& old_bundle,
                          const std::filesystem::path& target);

}  // namespace tarnik
