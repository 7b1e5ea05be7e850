#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "signin/signin.hpp"
#include "support/channel.hpp"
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

TEST(OpenUrl, ReportsAnOpenerThatExitsWithAFailureAndOnlyThat) {
    const struct {
        std::string body;
        std::optional<std::string> failure;
    } cases[] = {
        {"exit 3", "브라우저를 열지 못했습니다: xdg-open 종료 코드 3"},
        {"exit 4", "브라우저를 열지 못했습니다: xdg-open 종료 코드 4"},
        {"kill -9 $$", "브라우저를 열지 못했습니다: xdg-open 종료 신호 9"},
        {"exit 0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        test::TempDir tmp;
        const auto script = tmp.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
        ::chmod(script.c_str(), 0755);
        ScopedPath path(tmp.path().string());
        auto failures = std::make_shared<Channel<std::string>>();
        ASSERT_EQ(open_url("https://example.com/", [failures](std::string text) { failures->send(std::move(text)); }),
                  Status{});
        bool timed_out = false;
        // A success is never reported, so for it this waits out the short while the opener takes.
        EXPECT_EQ(failures->receive_for(c.failure ? std::chrono::seconds(10) : std::chrono::seconds(1), timed_out),
                  c.failure);
    }
}

TEST(OpenUrl, ReportsAnOpenerMissingFromThePath) {
    test::TempDir tmp;
    ScopedPath path(tmp.path().string());
    EXPECT_EQ(open_url("https://example.com/"), Status(fail(os_error_text(ENOENT))));
}
#endif

}  // namespace
}  // namespace tarnik
