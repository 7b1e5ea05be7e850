#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "shell/page_assets.hpp"

namespace tarnik {
namespace {

std::string brotli(const std::string& s) {
    std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
    size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

struct Page {
    std::string index = brotli("<!doctype html><title>TARNIK</title>");
    std::string js = brotli("console.log(1)");
    std::vector<PageFile> files;
    Page() {
        files.push_back({"/assets/index-abc.js", "text/javascript", reinterpret_cast<const unsigned char*>(js.data()),
                         js.size(), 14});
        files.push_back(
            {"/index.html", "text/html", reinterpret_cast<const unsigned char*>(index.data()), index.size(), 36});
    }
};

TEST(PageContent, KnownPathsAreServedAndEverythingElseFallsBackToIndex) {
    Page p;
    EXPECT_EQ(find_page_file(p.files, "/assets/index-abc.js").path, "/assets/index-abc.js");
    EXPECT_EQ(find_page_file(p.files, "/assets/index-abc.js?v=2#x").path, "/assets/index-abc.js");
    for (const char* other : {"/", "", "/missing.css", "/assets/", "/../etc/passwd", "/index.html"})
        EXPECT_EQ(find_page_file(p.files, other).path, "/index.html") << other;
}

TEST(PageContent, FilesDecompressToTheirOriginalBytes) {
    Page p;
    EXPECT_EQ(*decompress_page_file(p.files[0]), "console.log(1)");
    EXPECT_EQ(*decompress_page_file(p.files[1]), "<!doctype html><title>TARNIK</title>");
    PageFile damaged = p.files[1];
    damaged.size /= 2;
    EXPECT_EQ(decompress_page_file(damaged).error(), "damaged page file /index.html");
}

}  // namespace
}  // namespace tarnik
