#include <brotli/decode.h>

#include <cstdint>
#include <stdexcept>

#include "shell/page_assets.hpp"

namespace tarnik {

const PageFile& find_page_file(std::span<const PageFile> files, std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    const PageFile* index = nullptr;
    for (const auto& f : files) {
        if (f.path == path) return f;
        if (f.path == "/index.html") index = &f;
    }
    if (index == nullptr) throw std::logic_error("the embedded page has no /index.html");
    return *index;
}

Result<std::string> decompress_page_file(const PageFile& file) {
    std::string out(file.original_size, '\0');
    std::size_t size = out.size();
    const auto rc = BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size)
        return fail("damaged page file " + std::string(file.path));
    return out;
}

}  // namespace tarnik
