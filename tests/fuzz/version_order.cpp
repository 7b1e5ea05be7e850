// Version texts from the manifest compared with version_gt: the input holds up to three versions
// separated by NUL bytes.
#include <string>

#include "fuzz_check.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnik;
    const auto [a, rest] = fuzz::split_at_nul(fuzz::as_text(data, size));
    const auto [b, c] = fuzz::split_at_nul(rest);

    // A strict order: never newer than itself, never both ways, and newer than newer is newer.
    FUZZ_CHECK(!version_gt(a, a));
    FUZZ_CHECK(!(version_gt(a, b) && version_gt(b, a)));
    if (version_gt(a, b) && version_gt(b, c)) FUZZ_CHECK(version_gt(a, c));

    // A leading "v" before a number changes nothing.
    if (!a.empty() && a.front() >= '0' && a.front() <= '9')
        FUZZ_CHECK(version_gt("v" + std::string(a), b) == version_gt(a, b));

    // Trimming takes white space off the ends and nothing else, once and for all.
    const std::string_view t = trim_unicode_space(a);
    FUZZ_CHECK(t.data() >= a.data() && t.data() + t.size() <= a.data() + a.size());
    FUZZ_CHECK(trim_unicode_space(t) == t);
    return 0;
}
