// An archive download whose body breaks off is continued where it stopped, from hosts that
// honour a range request, ignore it, or have another file by then.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/log.hpp"
#include "test_only.hpp"
#include "update/download.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Compared letter by letter with the error of a finished body whose digest is wrong, so a change
// of that message has to be made here too.
constexpr const char* kMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";
// The tests hand this out as Last-Modified and expect the same text back in If-Range, so it is
// only ever compared as text here.
constexpr const char* kDate = "Tue, 01 Apr 2025 10:00:00 GMT";

// Two versions of the file at one URL, each over the size floor.
const std::string& old_archive() {
    // A local static is filled on the first call and lives to the end of the program, so each
    // caller gets the same bytes and the returned reference stays valid.
    static const std::string bytes = testing::random_bytes(kMinArchiveSize + 2345, 11);
    return bytes;
}
const std::string& new_archive() {
    // The new archive is 1,346 bytes shorter than the old one (2,345 - 999), so the two also
    // differ in their total size.
    static const std::string bytes = testing::random_bytes(kMinArchiveSize + 999, 12);
    return bytes;
}
// Lies well inside both archives, so the same offset can be cut from, and continued in, either of
// them.
constexpr std::size_t kCut = kMinArchiveSize / 3;

std::string lower(std::string text) {
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a header of a request's head, matched in any case.
std::optional<std::string> request_header(const std::string& head, const std::string& name) {
    // The line break in front ties the name to the start of a header line. Without it a search for
    // "range:" would also hit the end of "If-Range:".
    const std::string wanted = "\r\n" + lower(name) + ":";
    const auto at = lower(head).find(wanted);
    if (at == std::string::npos) return std::nullopt;
    // Lowering keeps the length, so an offset found in the lowered copy fits the original head,
    // from which the value is cut with its case intact. ETags need that, as they are compared
    // exactly.
    auto start = at + wanted.size();
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
}

// An absent `close_after` sends the body to its end. A number breaks the connection off after that
// many body bytes, with 0 meaning before the first.
Reply whole(const std::string& body, Fields validators, std::optional<std::size_t> close_after = std::nullopt) {
    Reply r = testing::reply(200, body, "application/gzip");
    r.headers = std::move(validators);
    r.close_after = close_after;
    return r;
}

// `from` has to be below the size of the body: beyond it substr throws, and at exactly the size
// the Content-Range would end before it starts.
Reply part(const std::string& body, std::size_t from, Fields validators) {
    Reply r = testing::reply(206, body.substr(from), "application/gzip");
    r.headers = std::move(validators);
    // The last position in Content-Range is inclusive, hence the - 1: a body of 1,000 bytes from
    // 300 gives "bytes 300-999/1000". This is added after the validators are assigned, since that
    // assignment replaces the whole header list.
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size()));
    return r;
}

// The answer of a host that keeps to HTTP: the rest from the asked offset when If-Range still
// names the file it has, else the whole of it.
Reply honouring(const std::string& head, const std::string& body, const Fields& validators) {
    const auto range = request_header(head, "Range");
    const auto if_range = request_header(head, "If-Range");
    bool same = false;
    // With no If-Range in the request, or no validators at the host, `same` stays false and the
    // whole file goes out even if a Range was asked for.
    for (const auto& [name, value] : validators) same = same || (if_range && value == *if_range);
    // Skips the six characters of "bytes=", and stoul stops at the dash, so "bytes=1000-" gives
    // 1000.
    if (range && range->starts_with("bytes=") && same) return part(body, std::stoul(range->substr(6)), validators);
    return whole(body, validators);
}

// Counts the requests, answering the n-th (from 0) with `answer(n, head)`.
class Host {
public:
    explicit Host(std::function<Reply(int n, const std::string& head)> answer)
        : answer_(std::move(answer)), server_([this](const std::string&, const std::string& head) {
              int n = 0;
              {
                  // Only the numbering is locked. `answer_` runs outside the lock, so a slow or
                  // stalling answer does not hold up the count for another request.
                  const std::lock_guard lock(mutex_);
                  n = count_++;
              }
              return answer_(n, head);
          }) {}
    std::string url() const { return server_.url("/TARNIK.tar.gz"); }
    std::vector<std::string> requests() { return server_.requests(); }

private:
    std::function<Reply(int, const std::string&)> answer_;
    std::mutex mutex_;
    int count_ = 0;
    // Declared last, so that it starts after the members its handler uses through `this` and is
    // destroyed before them.
    LoopbackServer server_;
};

// Keeps what the download logs, for as long as it lives.
class LogLines {
public:
    // The sink gets a view, so the line is copied into a string of its own. `lines_` is declared
    // before `previous_` and therefore already exists when the sink is installed here.
    LogLines() : previous_(set_log_sink([this](std::string_view line) { lines_.emplace_back(line); })) {}
    // Puts the earlier sink back before `lines_` goes away. Objects of this class must end in the
    // reverse order of their creation, or a sink to a dead one would be restored.
    ~LogLines() { set_log_sink(previous_); }
    bool has(const std::string& part) const {
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::vector<std::string> lines_;
    LogSink previous_;
};

// The text contains the URL of the running host, so it is built for each host and cannot be a
// constant.
std::string decode_error(const std::string& url) { return "error decoding response body for url (" + url + ")"; }

TEST(DownloadResume, ABodyCutOnceIsContinuedFromWhereItStoppedNamingTheFileByItsValidator) {
    const struct {
        const char* name;
        Fields validators;
        // What the second request must send: the strong ETag if there is one, else the date. HTTP
        // does not allow a weak ETag in If-Range, as it does not promise identical bytes.
        std::string if_range;
    } cases[] = {
        {"a strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", kDate}}, "\"v1\""},
        {"only a Last-Modified", {{"Last-Modified", kDate}}, kDate},
        {"a weak ETag and a Last-Modified", {{"ETag", "W/\"v1\""}, {"Last-Modified", kDate}}, kDate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host([&](int n, const std::string& head) {
            return n == 0 ? whole(old_archive(), c.validators, kCut) : honouring(head, old_archive(), c.validators);
        });
        const LogLines log;
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
        // The digest is that of the whole file, so the download succeeds only if both pieces were
        // joined without a gap or an overlap.
        auto body =
            testing::download_bytes(host.url(), sha256_hex(old_archive()), 20s,
                                    [&](std::uint64_t r, std::optional<std::uint64_t> t) { seen.emplace_back(r, t); });
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_TRUE(*body == old_archive());

        const auto requests = host.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(request_header(requests[0], "Range"), std::nullopt);
        // Offsets count from 0, so with kCut bytes in hand the first missing one is at kCut.
        EXPECT_EQ(request_header(requests[1], "Range"), "bytes=" + std::to_string(kCut) + "-");
        EXPECT_EQ(request_header(requests[1], "If-Range"), c.if_range);
        // The first request counts as attempt 1, so the first resume is logged as attempt 2.
        EXPECT_TRUE(log.has("update download: resuming at " + std::to_string(kCut) + " bytes (attempt 2)"));

        // The progress is of the whole file, across both answers.
        ASSERT_FALSE(seen.empty());
        for (std::size_t k = 0; k < seen.size(); ++k) {
            // The body of the second answer is kCut bytes shorter than the file. Its own length
            // must not show up as the total.
            EXPECT_EQ(seen[k].second, old_archive().size()) << k;
            if (k > 0) {
                // Strictly growing: the count neither falls back to 0 at the resume nor reports
                // the same value twice.
                EXPECT_GT(seen[k].first, seen[k - 1].first) << k;
            }
        }
        EXPECT_EQ(seen.back().first, old_archive().size());
    }
}

// The bytes in hand are dropped whenever what follows may not be their continuation: the file
// then holds one whole body, and the digest is judged on it alone.
TEST(DownloadResume, AnAnswerThatDoesNotContinueTheFileStartsItAfresh) {
    const Fields v1 = {{"ETag", "\"v1\""}};
    const Fields v2 = {{"ETag", "\"v2\""}};
    const struct {
        const char* name;
        std::function<Reply(const std::string& head)> second;
        bool changed;  // the file is the new one from the second answer on
        // Two when the second answer is itself a whole file and can be used as it comes. Three
        // when it cannot be used at all: a part of another file, a part starting 100 bytes too
        // early, or a 416.
        std::size_t requests;
    } cases[] = {
        {"a host that ignores the range sends the whole file",
         [&](const std::string&) { return whole(old_archive(), v1); }, false, 2},
        {"the file changed and the host keeps to If-Range",
         [&](const std::string& head) { return honouring(head, new_archive(), v2); }, true, 2},
        {"a part of the changed file, by its other ETag",
         [&](const std::string&) { return part(new_archive(), kCut, v2); }, true, 3},
        {"a part from another offset", [&](const std::string&) { return part(old_archive(), kCut - 100, v1); }, false,
         3},
        {"the range refused (416)", [&](const std::string&) { return testing::reply(416, "", "text/plain"); }, false,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& result = c.changed ? new_archive() : old_archive();
        // Request 1 gets the answer under test. A third request, where there is one, gets the
        // whole file the case ends with.
        Host host([&](int n, const std::string& head) {
            if (n == 0) return whole(old_archive(), v1, kCut);
            if (n == 1) return c.second(head);
            return whole(result, c.changed ? v2 : v1);
        });
        auto body = testing::download_bytes(host.url(), sha256_hex(result), 20s);
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(body->size(), result.size());
        EXPECT_TRUE(*body == result);
        const auto requests = host.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(request_header(requests[1], "Range"), "bytes=" + std::to_string(kCut) + "-");
        // A fresh start asks for the whole file again.
        if (requests.size() == 3) {
            EXPECT_EQ(request_header(requests[2], "Range"), std::nullopt);
        }
    }
}

// With nothing to name the file by, a later part could belong to another version. If the download
// did ask again, this host would let it succeed, so the failure itself shows that it did not.
TEST(DownloadResume, WithoutAValidatorTheBrokenBodyIsNotContinued) {
    const struct {
        const char* name;
        Fields validators;
    } cases[] = {
        {"none at all", {}},
        {"only a weak ETag", {{"ETag", "W/\"v1\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host([&](int n, const std::string& head) {
            return n == 0 ? whole(old_archive(), c.validators, kCut) : honouring(head, old_archive(), c.validators);
        });
        auto body = testing::download_bytes(host.url(), sha256_hex(old_archive()), 20s);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error(), decode_error(host.url()));
        EXPECT_EQ(reason_name(body.error().reason), reason_name(Reason::download_failed));
        EXPECT_EQ(host.requests().size(), 1u);
    }
}

TEST(DownloadResume, AHostThatCutsEveryPartIsGivenUpOnAfterTheLastResume) {
    const Fields v1 = {{"ETag", "\"v1\""}};
    // Short enough that the last resume, too, breaks off before the end.
    constexpr std::size_t kStep = kMinArchiveSize / 10;
    Host host([&](int, const std::string& head) {
        Reply r = honouring(head, old_archive(), v1);
        // Counts bytes of this answer's own body, so each request brings kStep more of the file:
        // the first ends at kStep, the second at 2 x kStep.
        r.close_after = kStep;
        return r;
    });
    auto body = testing::download_bytes(host.url(), sha256_hex(old_archive()), 20s);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), decode_error(host.url()));
    EXPECT_EQ(reason_name(body.error().reason), reason_name(Reason::download_failed));
    const auto requests = host.requests();
    // The breaking off at the last resume is certain while 1 + kMaxDownloadResumes is at most 10,
    // as ten steps of a tenth stay below the archive's size. A larger limit may need a smaller
    // step.
    ASSERT_EQ(requests.size(), 1u + kMaxDownloadResumes);
    // Each resume starts where the file ended.
    for (std::size_t k = 1; k < requests.size(); ++k)
        EXPECT_EQ(request_header(requests[k], "Range"), "bytes=" + std::to_string(k * kStep) + "-") << k;
}

// The first two cases show that a resume needs progress: an answer that brought no bytes ends the
// download, whether it was the first one or a resume.
TEST(DownloadResume, NothingButABrokenBodyIsTriedAgain) {
    const Fields v1 = {{"ETag", "\"v1\""}};
    const std::string wrong_digest = sha256_hex(new_archive());
    const struct {
        const char* name;
        std::function<Reply(int n, const std::string& head)> answer;
        std::chrono::milliseconds timeout;
        std::uint64_t max_size;
        std::string digest;
        std::string error;  // empty: the body error
        std::size_t requests;
    } cases[] = {
        {"cut before any of the body", [&](int, const std::string&) { return whole(old_archive(), v1, 0); }, 20s,
         kMaxArchiveSize, sha256_hex(old_archive()), "", 1},
        {"a resume cut before any of its body",
         [&](int n, const std::string& head) {
             Reply r = honouring(head, old_archive(), v1);
             r.close_after = n == 0 ? kCut : 0;
             return r;
         },
         20s, kMaxArchiveSize, sha256_hex(old_archive()), "", 2},
        {"a whole body of another digest", [&](int, const std::string&) { return whole(old_archive(), v1); }, 20s,
         kMaxArchiveSize, wrong_digest, kMismatch, 1},
        {"the total time-out ends the body",
         [&](int, const std::string&) {
             Reply r = whole(old_archive(), v1);
             // The host falls silent with kCut bytes sent and a strong ETag given, so a resume
             // would be possible. The time-out covers the whole download, though, and once it has
             // run out nothing more is asked.
             r.stall_after = kCut;
             return r;
         },
         400ms, kMaxArchiveSize, sha256_hex(old_archive()), "", 1},
        // The first answer announces less than it is; the rest would take the file past the cap.
        {"the continued file over the cap",
         [&](int n, const std::string& head) {
             // With an archive of S bytes the cap is S - 1. The first answer announces S - 1 and
             // passes; the resume would bring S - kCut bytes on top of the kCut in hand, S in all,
             // one too many.
             return n == 0 ? whole(old_archive().substr(0, old_archive().size() - 1), v1, kCut)
                           : honouring(head, old_archive(), v1);
         },
         20s, old_archive().size() - 1, sha256_hex(old_archive()), std::string(kArchiveTooLarge), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.answer);
        auto body = testing::download_bytes(host.url(), c.digest, c.timeout, nullptr, c.max_size);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error(), c.error.empty() ? decode_error(host.url()) : c.error);
        // The error alone would look the same after useless retries, so the number of requests is
        // what shows that there were none.
        EXPECT_EQ(host.requests().size(), c.requests);
    }
}

}  // namespace
}  // namespace tarnik
