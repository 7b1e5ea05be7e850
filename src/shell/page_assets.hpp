#pragma once
// The page's files, built into the executable Brotli-compressed (generated at build time).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

struct PageFile {
    std::string_view path;  // "/index.html", "/assets/…"
    std::string_view mime;
    const unsigned char* data;  // Brotli stream
    std::size_t size;
    std::size_t original_size;
};

std::span<const PageFile> page_files();
// The entry script's hash in the "sha256-…" form of content security policies.
std::string_view page_script_hash();
// The default window icon: 32 x 32 RGBA.
std::span<const unsigned char> window_icon_rgba();

// The file for a request path (query and fragment ignored); any path that is not a page file
// falls back to "/index.html".
const PageFile& find_page_file(std::span<const PageFile> files, std::string_view path);

Result<std::string> decompress_page_file(const PageFile& file);

}  // namespace tarnik
