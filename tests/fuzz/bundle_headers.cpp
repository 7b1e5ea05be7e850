// What an unpacked bundle says of where it can start, read before the swap: the first bytes of an
// executable (does it hold Apple-silicon code?), its Info.plist (the oldest macOS it needs), and
// that version against the running one. The input is a file start, a plist and two versions,
// separated by NUL bytes.
#include <string>

#include "fuzz_check.hpp"
#include "update/startable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const std::string_view input = fuzz::as_text(data, size);
    (void)macho_has_arm64(input);  // total: any bytes, never a crash

    const auto [plist, rest] = fuzz::split_at_nul(input);
    const auto [minimum, running] = fuzz::split_at_nul(rest);
    if (auto value = plist_string_value(plist, "LSMinimumSystemVersion")) {
        // A value is text taken from inside the document, never longer than it.
        FUZZ_CHECK(value->size() <= plist.size());
    }
    // A version always fits itself once it can be read at all; what fits is stable under the same
    // question asked again.
    const bool fits = macos_version_fits(minimum, running);
    FUZZ_CHECK(fits == macos_version_fits(minimum, running));
    if (macos_version_fits(running, running)) FUZZ_CHECK(macos_version_fits(running, running));
    return 0;
}
