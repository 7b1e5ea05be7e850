#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace tarnik {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesBothAlphabets) {
    const auto b = bytes("\xfb\xff\x01 hi");
    EXPECT_EQ(base64_encode(b), "+/8BIGhp");
    EXPECT_EQ(base64_url_nopad(b), "-_8BIGhp");
    EXPECT_EQ(base64_encode(bytes("a")), "YQ==");
    EXPECT_EQ(base64_url_nopad(bytes("a")), "YQ");
    EXPECT_EQ(base64_url_nopad(bytes("ab")), "YWI");
}

TEST(Base64, StrictDecodingAcceptsOnlyCanonicalText) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: decodes
        const char* decoded;
    };
    const Case cases[] = {
        {"", nullptr, ""},
        {"YQ==", nullptr, "a"},
        {"YWI=", nullptr, "ab"},
        {"YWJj", nullptr, "abc"},
        {"YQ", "Invalid padding", nullptr},
        {"YQ=", "Invalid padding", nullptr},
        {"YWJj=", "Invalid padding", nullptr},
        {"YR==", "Invalid last symbol 82, offset 1.", nullptr},
        {"YWJ=", "Invalid last symbol 74, offset 2.", nullptr},
        {"YWK=", "Invalid last symbol 75, offset 2.", nullptr},
        {"YWJjZ", "Invalid input length: 5", nullptr},
        {"YW\nJj", "Invalid symbol 10, offset 2.", nullptr},
        {"YW Jj", "Invalid symbol 32, offset 2.", nullptr},
        {"YW-j", "Invalid symbol 45, offset 2.", nullptr},
        {"YQ==YQ==", "Invalid symbol 61, offset 2.", nullptr},
    };
    for (const auto& c : cases) {
        auto r = base64_decode_strict(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(Utf8, InvalidSequencesAreFoundReplacedAndDescribed) {
    EXPECT_TRUE(is_valid_utf8("plain 한글 \xF0\x9F\x98\x80 and more ASCII after it"));
    EXPECT_FALSE(utf8_error("plain 한글 \xF0\x9F\x98\x80"));
    const struct {
        std::string bytes;
        const char* lossy;
        const char* error;
    } cases[] = {
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b",
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xC0\x80", "\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},                // overlong
        {"ab\xED\xA0\x80", "ab\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 2"},  // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD",
         "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xE2\x82"
         "x",
         "\uFFFD"
         "x",
         "invalid utf-8 sequence of 2 bytes from index 0"},  // one U+FFFD per maximal part
        {"x\xE2\x82", "x\uFFFD", "incomplete utf-8 byte sequence from index 1"},
        {"12345678\xF0\x9F\x98", "12345678\uFFFD", "incomplete utf-8 byte sequence from index 8"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.error;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.error;
        EXPECT_EQ(utf8_error(c.bytes), c.error);
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnlyAtBothEnds) {
    EXPECT_EQ(trim_unicode_space(" \t\u00A0\u3000v1.2 3\u2029\u0085\r\n"), "v1.2 3");
    EXPECT_EQ(trim_unicode_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not white space
    EXPECT_EQ(trim_unicode_space("\xA0x\xC2"), "\xA0x\xC2");          // broken sequences are not either
    EXPECT_EQ(trim_unicode_space("\u2003"), "");
}

TEST(OsError, NamesTheDescriptionAndTheCode) {
    EXPECT_EQ(os_error_text(32), "Broken pipe (os error 32)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

#if defined(__linux__)
// A hexadecimal signal set ("SigBlk:", "SigIgn:") from a /proc/<pid>/status text.
unsigned long long signal_set(const std::string& status, const std::string& field) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
    ADD_FAILURE() << field << " missing in:\n" << status;
    return ~0ull;
}

TEST(ChildProcesses, StartWithDefaultSignalHandlingAndAnEmptyMaskHoweverTheyAreStarted) {
    // The launcher ignores SIGPIPE, and the thread that starts a child may block signals: neither
    // may reach the engine or tar.
    const auto saved_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);

    const std::string file = std::filesystem::temp_directory_path() / ("tarnik-status-" + std::to_string(getpid()));
    struct Way {
        const char* name;
        std::function<std::string()> status;
    };
    const Way ways[] = {
        {"piped, as the engine",
         [] {
             auto child = spawn_piped({"/bin/sh", {"-c", "exec cat /proc/self/status"}});
             if (!child) return child.error().text;
             std::string out;
             while (auto event = child->events->receive())
                 if (auto* line = std::get_if<StdoutLine>(&*event)) out += line->bytes;
             return out;
         }},
        {"run and waited for, as tar",
         [&file] {
             auto code = run_and_wait("/bin/sh", {"-c", "exec cat /proc/self/status > \"$0\"", file});
             if (!code || *code != 0) return std::string("not run");
             std::ifstream in(file);
             return std::string(std::istreambuf_iterator<char>(in), {});
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string status = way.status();
        EXPECT_EQ(signal_set(status, "SigBlk:"), 0u);
        EXPECT_EQ(signal_set(status, "SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored";
    }

    std::filesystem::remove(file);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    std::signal(SIGPIPE, saved_pipe);
}

TEST(ChildProcesses, RunAndWaitGivesTheExitCodeOrMinusOneForASignal) {
    EXPECT_EQ(run_and_wait("/bin/sh", {"-c", "exit 3"}).value(), 3);
    EXPECT_EQ(run_and_wait("/bin/sh", {"-c", "kill -KILL $$"}).value(), -1);
    EXPECT_EQ(run_and_wait("/nonexistent/tar", {}).error(), "No such file or directory (os error 2)");
}
#endif

}  // namespace
}  // namespace tarnik
