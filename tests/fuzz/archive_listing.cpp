// An update archive's listing: read_archive_listing over a file. An input that starts as gzip
// does is the archive itself; any other input is taken as the tar stream and compressed here, so
// that mutations reach the tar headers and not only the deflate bits.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "support/utf8.hpp"
#include "update/archive_listing.hpp"
#include "update/place.hpp"

namespace {

using namespace tarnik;

constexpr std::uint64_t kCap = 1u << 20;
constexpr off_t kCallerOffset = 3;

std::string gzip(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool is_known_refusal(const std::string& e) {
    for (const std::string_view named : {kListingForbiddenEntry, kListingOutsideBundle}) {
        if (e + ": " == named) return true;  // no name to show
        if (e.starts_with(named)) return e.size() - named.size() <= 200;
    }
    return e == kListingTooLarge || e == kListingDamaged;
}

Result<ArchiveListing> list(int fd, std::uint64_t cap) {
    const auto listing = read_archive_listing(fd, cap);
    // The caller hands the same descriptor to tar afterwards: its offset is its own.
    FUZZ_CHECK(::lseek(fd, 0, SEEK_CUR) == kCallerOffset);
    return listing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::string archive = input.starts_with("\x1f\x8b") ? std::string(input) : gzip(input);
    static const int fd = fuzz::scratch_fd("listing");
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    FUZZ_CHECK(::pwrite(fd, archive.data(), archive.size(), 0) == static_cast<ssize_t>(archive.size()));
    FUZZ_CHECK(::lseek(fd, kCallerOffset, SEEK_SET) == kCallerOffset);

    const auto listing = list(fd, kCap);
    if (!listing) {
        FUZZ_CHECK(is_valid_utf8(listing.error()));
        FUZZ_CHECK(is_known_refusal(listing.error().text));
        return 0;
    }
    FUZZ_CHECK(has_app_extension(listing->bundle_name));
    FUZZ_CHECK(listing->entries > 0);
    FUZZ_CHECK(listing->unpacked_bytes <= kCap);
    // The files' sizes alone are held to the cap.
    if (listing->unpacked_bytes > 0) {
        const auto tighter = list(fd, listing->unpacked_bytes - 1);
        FUZZ_CHECK(!tighter && tighter.error() == kListingTooLarge);
    }
    return 0;
}
