// The launcher executable names its own version where a tool can read it without running it:
// "TARNIK-VERSION:", the version, then a NUL. The release tool reads it from the bundle, so a
// bundle is never published under another version than the one it reports once installed: a
// launcher that took itself for older than the manifest would download the same release again
// at every check.
#include <array>
#include <cstddef>
#include <string_view>

#include "tarnik/build_settings.hpp"

namespace tarnik {
namespace {

constexpr std::size_t kVersionMarkPrefixSize = sizeof("TARNIK-VERSION:") - 1;
using VersionMark = std::array<char, kVersionMarkPrefixSize + kAppVersion.size() + 1>;

// Spelled out from kAppVersion itself, so the mark is always the version app_version reports. The
// prefix lives only inside this function, which runs at compile time: no copy of it without a
// version ends up in the executable for a reader to trip over.
constexpr VersionMark make_version_mark() {
    constexpr char prefix[] = "TARNIK-VERSION:";
    VersionMark mark{};
    std::size_t at = 0;
    for (std::size_t k = 0; k < kVersionMarkPrefixSize; ++k) mark[at++] = prefix[k];
    for (const char c : kAppVersion) mark[at++] = c;
    mark[at] = '\0';
    return mark;
}

}  // namespace
}  // namespace tarnik

// Nothing refers to the mark: `used` keeps the compiler from dropping it (and, on macOS, the
// linker's -dead_strip), `retain` keeps an ELF linker that collects unreferenced sections
// (--gc-sections) from doing so. Its own external symbol keeps it whole, never merged into
// another string.
extern "C" [[gnu::used, gnu::retain]] constinit const tarnik::VersionMark tarnik_version_mark =
    tarnik::make_version_mark();
