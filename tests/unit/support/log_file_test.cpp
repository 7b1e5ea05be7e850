#include "support/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tarnik-log-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        set_log_writer({});
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The log's files, oldest first, as one text.
    static std::string whole_log(const fs::path& folder) {
        std::string all;
        for (int n = kOldLogFiles; n >= 1; --n)
            all += read(folder / (std::string(kLogFileName) + "." + std::to_string(n)));
        return all + read(folder / kLogFileName);
    }
    static std::vector<std::string> file_names(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
};

TEST_F(LogFolder, ALineThatWouldPassTheLimitRotatesTheFilesAndTheNewestLinesAreKeptInFourFilesAtMost) {
    // Lines of 20 bytes and a limit of 200: ten lines to a file.
    LogFile log(root_ / "logs", 200);
    std::vector<std::string> lines;
    for (int n = 0; n < 100; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "line number %07d\n", n);
        ASSERT_EQ(std::string_view(line).size(), 20u);
        lines.emplace_back(line);
        log.append(line);
    }
    EXPECT_EQ(file_names(root_ / "logs"),
              (std::vector<std::string>{"tarnik.log", "tarnik.log.1", "tarnik.log.2", "tarnik.log.3"}));
    for (const auto& name : file_names(root_ / "logs")) EXPECT_LE(fs::file_size(root_ / "logs" / name), 200u) << name;
    std::string newest;
    for (int n = 60; n < 100; ++n) newest += lines[n];
    EXPECT_EQ(whole_log(root_ / "logs"), newest);
}

TEST_F(LogFolder, ALineHasItsUtcTimeStampWithMillisecondsAndItsLevelWord) {
    using namespace std::chrono;
    const auto when = sys_days(year(2027) / 1 / 2) + hours(16) + minutes(5) + seconds(58) + milliseconds(7);
    EXPECT_EQ(log_line(when, LogLevel::error, "the manifest could not be fetched"),
              "2027-01-02T16:05:58.007Z ERROR the manifest could not be fetched\n");
    EXPECT_EQ(log_line(when, LogLevel::info, "engine started (pid 12)"),
              "2027-01-02T16:05:58.007Z INFO engine started (pid 12)\n");

    // What LogFile::write adds is that same line, now.
    LogFile log(root_);
    const auto before = floor<milliseconds>(system_clock::now());
    log.write(LogLevel::info, "engine started (pid 12)");
    const std::string written = read(root_ / kLogFileName);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written, m, std::regex(R"((\S+) INFO engine started \(pid 12\)\n)"))) << written;
    std::tm parts{};
    int millis = -1;
    ASSERT_EQ(std::sscanf(m[1].str().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                          &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis),
              7);
    const auto stamped = sys_days(year(parts.tm_year) / parts.tm_mon / parts.tm_mday) + hours(parts.tm_hour) +
                         minutes(parts.tm_min) + seconds(parts.tm_sec) + milliseconds(millis);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, system_clock::now());
}

TEST(LogLine, LineBreaksAndControlCharactersAreEscapedSoThatNoMessageMakesASecondLine) {
    struct Case {
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {"engine stderr: ok\n2027-01-02T00:00:00.000Z INFO signed in",
         "engine stderr: ok\\n2027-01-02T00:00:00.000Z INFO signed in"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2Kwiped\x7f", "\\x1B[2Kwiped\\x7F"},
        {"a written \\n stays text", "a written \\\\n stays text"},
        {"next\u2028line\u2029para\u0085nel", "next\\u2028line\\u2029para\\u0085nel"},
        {"\xff\xfe not utf-8 \xe2\x82", "\\xFF\\xFE not utf-8 \\xE2\\x82"},
        {"서울 スタジオ ✓", "서울 スタジオ ✓"},
    };
    for (const auto& c : cases) EXPECT_EQ(single_line(c.message), c.line) << c.message;

    // Every byte value at once: one line, and valid UTF-8.
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    const std::string line = log_line(std::chrono::system_clock::now(), LogLevel::error, every + every);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(line));
}

TEST(LogLine, ALongMessageIsCutAtTheLimitNeverInsideACharacterOrAnEscape) {
    // Escapes of four bytes each: seven fit in 30, the eighth would not.
    EXPECT_EQ(single_line(std::string(4000, '\0'), 30), "\\x00\\x00\\x00\\x00\\x00\\x00\\x00" + std::string(kLogCut));
    const std::string wide = single_line(std::string(3000, 'x') + std::string(3000, ' ') + "가나다라마바사", 6004);
    EXPECT_EQ(wide, std::string(3000, 'x') + std::string(3000, ' ') + "\xea\xb0\x80" + std::string(kLogCut));
    EXPECT_EQ(single_line(std::string(100, 'x'), 100), std::string(100, 'x'));
    const std::string line = log_line(std::chrono::system_clock::now(), LogLevel::info, std::string(1 << 20, '\n'));
    EXPECT_LE(line.size(), kLogMessageLimit + kLogCut.size() + 40);
    EXPECT_TRUE(line.ends_with(std::string(kLogCut) + "\n"));
}

TEST_F(LogFolder, ARegisteredSecretIsRedactedWhereverItAppearsInALine) {
    // Secrets stay registered for the rest of the process: these are this test's own.
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJsb2ctdGVzdCJ9.c2lnbmF0dXJl";
    const std::string code = "4/0AfJohXk-log-test-code";
    never_log(token);
    never_log(code);
    never_log("short");  // too short to be taken: it would blank out words
    struct Case {
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        {"session " + token, "session [redacted]"},
        {"{\"cmd\":\"session\",\"jwt\":\"" + token + "\"}", "{\"cmd\":\"session\",\"jwt\":\"[redacted]\"}"},
        {"inside=Bearer" + token + "x&code=" + code + code, "inside=Bearer[redacted]x&code=[redacted][redacted]"},
        // A line cut short inside the secret keeps none of it.
        {"engine stderr: " + token.substr(0, 30), "engine stderr: [redacted]"},
        {"a short word stays", "a short word stays"},
    };
    std::vector<std::string> seen;
    const auto previous = set_log_sink([&](std::string_view m) { seen.emplace_back(m); });
    set_log_writer([log = std::make_shared<LogFile>(root_)](LogLevel l, std::string_view m) { log->write(l, m); });
    for (const auto& c : cases) log_error(c.message);
    set_log_sink(previous);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].logged);
    const std::string file = read(root_ / kLogFileName);
    EXPECT_EQ(file.find(token.substr(0, kShortestSecret)), std::string::npos) << file;
    EXPECT_EQ(file.find(code.substr(0, kShortestSecret)), std::string::npos) << file;
    EXPECT_NE(file.find(" ERROR session [redacted]\n"), std::string::npos) << file;
}

TEST_F(LogFolder, ASecretThatHoldsAnotherIsRedactedWhole) {
    const std::string verifier = "Zq3vLr8KpW2mXn7TcY5bHd9sJf4gA6eU1oPiQwErTyUiOpAsDfGhJkLzXcVbNmQw";
    never_log(verifier.substr(10, 12));  // registered first, and a part of the longer one
    never_log(verifier);
    EXPECT_EQ(redacted("verifier " + verifier + " end"), "verifier [redacted] end");
}

TEST(LogFolderRule, TheFolderIsThePlatformsLogFolderAndNoneWithoutAHome) {
    struct Case {
        const char* home;
        const char* state;
        std::optional<fs::path> folder;
    };
#if defined(__APPLE__)
    const Case cases[] = {
        {"/Users/mina", nullptr, "/Users/mina/Library/Logs/TARNIK"},
        {"/Users/mina", "/elsewhere", "/Users/mina/Library/Logs/TARNIK"},
        {"", nullptr, std::nullopt},
        {nullptr, nullptr, std::nullopt},
        {"relative", nullptr, std::nullopt},
    };
#else
    const Case cases[] = {
        {"/home/mina", "/var/state/mina", "/var/state/mina/tarnik"},
        {"/home/mina", "relative/state", "/home/mina/.local/state/tarnik"},
        {"/home/mina", "", "/home/mina/.local/state/tarnik"},
        {"/home/mina", nullptr, "/home/mina/.local/state/tarnik"},
        {nullptr, "/var/state/mina", "/var/state/mina/tarnik"},
        {nullptr, nullptr, std::nullopt},
        {"", "relative/state", std::nullopt},
        {"relative/home", nullptr, std::nullopt},
    };
#endif
    for (const auto& c : cases)
        EXPECT_EQ(log_folder_from(c.home, c.state), c.folder)
            << (c.home ? c.home : "(unset)") << " " << (c.state ? c.state : "(unset)");
}

TEST_F(LogFolder, TheFolderAndItsFilesAreTheUsersAlone) {
    const fs::path folder = root_ / "state" / "tarnik";
    LogFile log(folder, 100);
    for (int n = 0; n < 10; ++n) log.write(LogLevel::info, "a line of some length, to rotate");
    for (const auto& p : {root_ / "state", folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    for (const auto& name : file_names(folder)) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(LogFolder, AfterAnotherLauncherRotatedTheFilesTheNextLineGoesToTheNewFile) {
    LogFile replaced(root_, 100);
    LogFile successor(root_, 100);
    replaced.append("the old launcher's first line\n");
    successor.append("the new launcher's first line\n");
    for (int n = 0; n < 3; ++n) successor.append("the new launcher fills its file\n");
    replaced.append("the old launcher's last line\n");
    ASSERT_TRUE(fs::exists(root_ / "tarnik.log.1"));
    EXPECT_TRUE(read(root_ / kLogFileName).ends_with("its file\nthe old launcher's last line\n"));
    EXPECT_EQ(read(root_ / "tarnik.log.1").find("last line"), std::string::npos);
}

TEST_F(LogFolder, WritersOnManyThreadsAndTwoLogsOfOneFolderLeaveOnlyWholeLines) {
    // Two LogFile objects stand for two launchers (the one an update replaces and its successor),
    // and the limit is small enough that both rotate while the others write.
    LogFile first(root_, 16 * 1024);
    LogFile second(root_, 16 * 1024);
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            LogFile& log = t % 2 == 0 ? first : second;
            for (int n = 0; n < kLines; ++n)
                log.write(LogLevel::info, "writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                                              std::string(static_cast<std::size_t>(n % 50), '.') + " end");
        });
    for (auto& w : writers) w.join();

    EXPECT_LE(file_names(root_).size(), 4u);
    const std::regex whole(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO writer (\d) line (\d+) \.* end)");
    std::istringstream all(whole_log(root_));
    std::map<int, int> last_line;  // per writer
    int lines = 0;
    for (std::string line; std::getline(all, line); ++lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        // Each writer's lines keep their order, from the oldest file to the newest.
        const int writer = std::stoi(m[1]), n = std::stoi(m[2]);
        if (last_line.contains(writer)) {
            EXPECT_GT(n, last_line[writer]) << line;
        }
        last_line[writer] = n;
    }
    EXPECT_GT(lines, 0);
}

TEST_F(LogFolder, AFolderThatCannotBeMadeLosesTheLinesAndNothingElse) {
    std::ofstream(root_ / "blocked") << "a file where the folder would go";
    const auto log = std::make_shared<LogFile>(root_ / "blocked" / "logs");
    set_log_writer([log](LogLevel l, std::string_view m) { log->write(l, m); });
    std::vector<std::string> seen;
    const auto previous = set_log_sink([&](std::string_view m) { seen.emplace_back(m); });
    log_error("the folder cannot be made");
    log_info("and the next line neither");
    set_log_sink(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"the folder cannot be made", "and the next line neither"}));
    EXPECT_FALSE(fs::exists(root_ / "blocked" / "logs"));

    // Once the folder can be made, the next line is written.
    fs::remove(root_ / "blocked");
    log_info("written");
    EXPECT_TRUE(read(root_ / "blocked" / "logs" / kLogFileName).ends_with(" INFO written\n"));
}

}  // namespace
}  // namespace tarnik
