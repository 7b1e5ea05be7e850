#pragma once
// Shared by the fuzz targets: a check that stops the run the way a sanitizer finding does, so the
// fuzzer keeps the input that broke a property.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#define FUZZ_CHECK(condition)                                                                         \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

namespace tarnik::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Cuts one input into two texts at the first NUL byte (the second is empty without one).
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return {input, {}};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

// One scratch file for the whole run of a target that reads its input from a file, gone from its
// folder as soon as it is open. `name` tells the targets' files apart.
inline int scratch_fd(std::string_view name) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("tarnik-fuzz-" + std::string(name) + "-XXXXXX")).string();
    const int made = ::mkostemp(path.data(), O_CLOEXEC);
    if (made < 0) std::abort();
    ::unlink(path.c_str());
    return made;
}

}  // namespace tarnik::fuzz
