// An update delta's index: read_delta_index over a file. The delta is signed, but its index is
// still read from a downloaded file, and a release tool's fault must never become a crash or a
// path outside the bundle.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz_check.hpp"
#include "support/utf8.hpp"
#include "update/archive_listing.hpp"
#include "update/delta.hpp"

namespace {

using namespace tarnik;

constexpr off_t kCallerOffset = 5;

// A path the rebuild may make: relative, "/"-separated, no empty, "." or ".." segment.
bool well_formed(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    static const int fd = fuzz::scratch_fd("delta");
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    FUZZ_CHECK(::pwrite(fd, input.data(), input.size(), 0) == static_cast<ssize_t>(input.size()));
    FUZZ_CHECK(::lseek(fd, kCallerOffset, SEEK_SET) == kCallerOffset);

    const auto index = read_delta_index(fd, input.size());
    // The descriptor's offset is the caller's.
    FUZZ_CHECK(::lseek(fd, 0, SEEK_CUR) == kCallerOffset);
    if (!index) {
        FUZZ_CHECK(index.error().reason == Reason::delta_malformed);
        FUZZ_CHECK(is_valid_utf8(index.error().text));
        return 0;
    }
    FUZZ_CHECK(index->mode <= 0777);
    std::uint64_t files = 0;
    for (const DeltaEntry& e : index->entries) {
        FUZZ_CHECK(well_formed(e.path));
        FUZZ_CHECK(e.mode <= 0777);
        if (e.type != DeltaEntry::Type::file) continue;
        files += e.size;
        if (e.source != DeltaEntry::Source::copy) {
            FUZZ_CHECK(e.blob.offset <= input.size() && e.blob.length <= input.size() - e.blob.offset);
        } else {
            FUZZ_CHECK(well_formed(e.old_path));
        }
    }
    FUZZ_CHECK(files == index->unpacked_bytes);
    FUZZ_CHECK(index->unpacked_bytes <= kMaxUnpackedBytes);
    return 0;
}
