#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "signin/signin.hpp"
#include "support/os_error.hpp"
#include "test_support.hpp"

namespace tarnik {
namespace {

#if defined(__linux__)
// Runs the test with PATH pointing at `dir` only, and puts the old PATH back afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& dir) {
        if (const char* p = std::getenv("PATH")) old_ = p;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(OpenUrl, StartsTheOpenerFromThePathWithTheUrlAsItsOnlyArgument) {
    test::TempDir tmp;
    const auto script = tmp.path() / "xdg-open";
    // Shell built-ins only: PATH holds nothing else.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\n";
    ::chmod(script.c_str(), 0755);
    ScopedPath path(tmp.path().string());

    const std::string url = "https://accounts.example/o?a=1&b=$(touch pwned);c 'd'";
    ASSERT_EQ(open_url(url), Status{});
    const auto args = tmp.path() / "xdg-open.args";
    const std::string expected = "1\n" + url + "\n";
    std::string seen;
    for (int i = 0; i < 200 && seen != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream in(args);
        std::stringstream ss;
        ss << in.rdbuf();
        seen = ss.str();
    }
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "pwned"));
}

TEST(OpenUrl, ReportsAnOpenerMissingFromThePath) {
    test::TempDir tmp;
    ScopedPath path(tmp.path().string());
    EXPECT_EQ(open_url("https://example.com/"), Status(fail(os_error_text(ENOENT))));
}
#endif

}  // namespace
}  // namespace tarnik
