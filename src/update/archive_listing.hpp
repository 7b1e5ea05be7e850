#pragma once
// The check of an update archive's listing before anything of it is unpacked. The archive is
// signed, but a hostile signer or a careless release must still not fill the disk, plant device
// nodes or set-uid files, or reach outside the new bundle. The listing is read the way tar will
// read it (ustar and GNU headers, GNU long names, pax extended headers) and refused wherever tar
// could make something other than plain files, folders and links inside one Name.app folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

// The core's own texts for a refused listing. The first two are followed by the offending
// entry's name, made safe to show (valid UTF-8, no control characters, at most 200 bytes).
inline constexpr std::string_view kListingForbiddenEntry =
    "업데이트 파일에 허용되지 않는 항목이 있음 — 설치를 중단합니다: ";
inline constexpr std::string_view kListingOutsideBundle =
    "업데이트 파일에 번들 밖을 가리키는 항목이 있음 — 설치를 중단합니다: ";
inline constexpr std::string_view kListingTooLarge = "압축을 풀면 너무 큼 — 설치를 중단합니다.";
inline constexpr std::string_view kListingDamaged = "업데이트 파일 목록을 읽을 수 없음 — 설치를 중단합니다.";
// Followed by " (필요 N MB, 여유 M MB)".
inline constexpr std::string_view kNotEnoughSpace = "디스크 공간 부족 — 업데이트를 중단합니다.";

struct ArchiveListing {
    std::string bundle_name;           // the one top-level entry ending in ".app" that holds the rest
    std::uint64_t unpacked_bytes = 0;  // sum of the regular files' sizes
    std::uint64_t entries = 0;         // files, folders and links (not the headers that describe them)
};

// The most an archive may unpack to: 4 x its own size, and never more than 4 GiB.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
std::uint64_t unpacked_cap(std::uint64_t archive_size);

// What the decompressed stream may hold beyond the files' data: tar's own structure. Each entry
// brings a header, its padding to whole blocks and often an extended header; the end of the
// archive is padded to a whole record (10 KiB by default). A small archive is mostly structure.
inline constexpr std::uint64_t kTarStructureBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kTarStructureBytesPerEntry = 2048;

// Reads the gzip-compressed tar archive open at `fd` from its start, with pread: the descriptor's
// own offset is left where it was. Refused (with one of the texts above) when an entry is not a
// plain file, folder, symbolic or hard link, carries a set-uid, set-gid or sticky bit, lies
// outside one top-level Name.app folder, links outside it, or when the archive is damaged. Also
// refused, with reading stopped there, when the files' sizes pass `max_unpacked`, or the
// decompressed bytes pass it by more than the allowance for tar's structure above.
Result<ArchiveListing> read_archive_listing(int fd, std::uint64_t max_unpacked);

// The margin kept free beyond what an update needs: 64 MiB, or 5 % of what it needs when more.
inline constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{64} << 20;

// Fails with kNotEnoughSpace when `available` bytes are fewer than `needed` plus the margin.
Status judge_free_space(std::uint64_t available, std::uint64_t needed);

// The same for the file system holding `folder`, as available to this user.
Status check_free_space(const std::filesystem::path& folder, std::uint64_t needed);

}  // namespace tarnik
