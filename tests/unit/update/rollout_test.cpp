// A staged rollout (who takes a version unattended, and when) and the release notes a manifest
// carries beside the version.
#include <gtest/gtest.h>

#include <mutex>

#include "signed_channel.hpp"
#include "test_only.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/state_file.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Throws on a text that cannot be read, so a mistyped time in a test fails there and is not taken
// for some other moment.
system_clock::time_point at_utc(std::string_view text) {
    const auto t = parse_utc_time(text);
    if (!t) throw std::runtime_error("not a time: " + std::string(text));
    return system_clock::time_point(*t);
}

TEST(UtcTime, ReadsRfc3339InUtcOnlyAndRefusesEveryOtherText) {
    const struct {
        const char* text;
        // Empty for a text that must be refused. For example, 2027-01-02 is day 20,820 after the
        // epoch, or 1,798,848,000 s; 16:30:05 adds 59,405 s, which makes 1,798,907,405 s, or
        // 1798907405000 ms.
        std::optional<long long> ms_since_epoch;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-02T16:30:05Z", 1798907405000},
        {"2027-01-02t16:30:05z", 1798907405000},
        {"2027-01-02T16:30:05+00:00", 1798907405000},
        {"2027-01-02T16:30:05-00:00", 1798907405000},
        {"2027-01-02T16:30:05.25Z", 1798907405250},
        {"2027-01-02T16:30:05.123456Z", 1798907405123},
        {"2028-02-29T00:00:00Z", 1835395200000},  // a leap day
        {"2027-02-29T00:00:00Z", std::nullopt},   // not in 2027
        {"2027-01-02T16:30:05+09:00", std::nullopt},
        {"2027-01-02T16:30:05", std::nullopt},
        {"2027-01-02 16:30:05Z", std::nullopt},
        {"2027-01-02T24:00:00Z", std::nullopt},
        {"2027-13-02T16:30:05Z", std::nullopt},
        {"2027-01-02T16:60:05Z", std::nullopt},
        {"2027-01-02T16:30:05.Z", std::nullopt},
        {"2027-1-02T16:30:05Z", std::nullopt},
        {"+027-01-02T16:30:05Z", std::nullopt},
        {"2027-01-02T16:30:05ZZ", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto t = parse_utc_time(c.text);
        // Has to be an ASSERT: once both sides agree on whether there is a value, the expected one
        // can be read below without a further check.
        ASSERT_EQ(t.has_value(), c.ms_since_epoch.has_value()) << c.text;
        if (t) {
            EXPECT_EQ(t->time_since_epoch().count(), *c.ms_since_epoch) << c.text;
        }
    }
}

// With a rollout of H hours from `start`, the install at place p takes the version from
// start + p x H on; paused, nobody does; no rollout or no hours: everyone at once.
TEST(RolloutReached, TakesTheVersionOnceTheLineReachesTheInstallsPlace) {
    const auto start = *parse_utc_time("2027-01-02T10:00:00Z");
    // The members are the start, the hours and the paused flag, in that order.
    const Rollout ten_hours{start, 10, false};
    // Half of the ten hours, so the line stands at place 0.5. Place 0.4999 is due after 17,996.4
    // s, 3.6 s before this moment, and 0.5001 is due 3.6 s after it. A place exactly on the line
    // counts as reached.
    const system_clock::time_point five_hours_in = system_clock::time_point(start) + 5h;
    const struct {
        const char* name;
        std::optional<Rollout> rollout;
        double position;
        system_clock::time_point now;
        // Paused outweighs everything else, even a rollout that has ended or has no hours. No
        // hours in turn outweighs a start still to come. The starts in the years 1 and 9999 lie
        // outside what a 64-bit count of nanoseconds can hold (about 1677 to 2262), so the
        // arithmetic must not squeeze them into one.
        bool reached;
    } cases[] = {
        {"no rollout", std::nullopt, 0.99, at_utc("2000-01-01T00:00:00Z"), true},
        {"before the start, first in line", ten_hours, 0.0, system_clock::time_point(start) - 1s, false},
        {"at the start, first in line", ten_hours, 0.0, system_clock::time_point(start), true},
        {"a place just before the line", ten_hours, 0.4999, five_hours_in, true},
        {"a place on the line", ten_hours, 0.5, five_hours_in, true},
        {"a place just after the line", ten_hours, 0.5001, five_hours_in, false},
        {"the last place, at the end", ten_hours, 0.999999, system_clock::time_point(start) + 10h, true},
        {"long after the end", ten_hours, 0.999999, system_clock::time_point(start) + 1000h, true},
        {"paused, first in line", Rollout{start, 10, true}, 0.0, five_hours_in, false},
        {"paused after the end", Rollout{start, 10, true}, 0.1, system_clock::time_point(start) + 1000h, false},
        {"no hours, before the start", Rollout{start, 0, false}, 0.99, system_clock::time_point(start) - 1h, true},
        {"no hours, paused", Rollout{start, 0, true}, 0.0, five_hours_in, false},
        {"a start thousands of years away", Rollout{*parse_utc_time("9999-12-31T23:59:59Z"), 1, false}, 0.0,
         five_hours_in, false},
        {"a start long past", Rollout{*parse_utc_time("0001-01-01T00:00:00Z"), 1e12, false}, 0.0, five_hours_in, true},
    };
    // An EXPECT, so one wrong row does not hide the result of the rows after it.
    for (const auto& c : cases) EXPECT_EQ(rollout_reached(c.rollout, c.position, c.now), c.reached) << c.name;
}

TEST(ParseManifest, ReadsARolloutAndFailsOneOfTheWrongShapeWithItsPosition) {
    const auto start = *parse_utc_time("2027-01-02T10:00:00Z");
    const struct {
        const char* name;
        // Raw JSON text, pasted into the manifest as it stands, so that a row can also give broken
        // shapes and repeated members.
        std::string rollout;  // the member's value
        std::optional<Rollout> read;
        // Rows that leave this out must parse. In rows that set it, `read` is not looked at.
        const char* error = nullptr;  // nullptr: reads as `read`
    } cases[] = {
        {"a whole rollout", R"({"start":"2027-01-02T10:00:00Z","hours":24,"paused":true})", Rollout{start, 24, true}},
        {"hours as a fraction, paused left out", R"({"hours":0.5,"start":"2027-01-02T10:00:00Z"})",
         Rollout{start, 0.5, false}},
        {"paused null", R"({"start":"2027-01-02T10:00:00Z","hours":0,"paused":null})", Rollout{start, 0, false}},
        {"other members are not read", R"({"start":"2027-01-02T10:00:00Z","hours":3,"by":{"x":[1]},"note":"n"})",
         Rollout{start, 3, false}},
        {"null", "null", std::nullopt},
        {"a text", R"("24h")", std::nullopt, "invalid type: string, expected struct Rollout at line 1 column 36"},
        {"a number", "24", std::nullopt, "invalid type: integer `24`, expected struct Rollout at line 1 column 33"},
        {"a list", "[24]", std::nullopt, "invalid type: sequence, expected struct Rollout at line 1 column 32"},
        {"no start", R"({"hours":24})", std::nullopt, "missing field `start` at line 1 column 43"},
        {"no hours", R"({"start":"2027-01-02T10:00:00Z"})", std::nullopt, "missing field `hours` at line 1 column 63"},
        {"a start that is no time", R"({"start":"tomorrow","hours":24})", std::nullopt,
         "invalid value: string \"tomorrow\", expected an RFC 3339 time in UTC at line 1 column 50"},
        {"a start in another zone", R"({"start":"2027-01-02T10:00:00+09:00","hours":24})", std::nullopt,
         "invalid value: string \"2027-01-02T10:00:00+09:00\", expected an RFC 3339 time in UTC at line 1 column "
         "67"},
        {"a start as a number", R"({"start":1798907405,"hours":24})", std::nullopt,
         "invalid type: integer `1798907405`, expected an RFC 3339 time in UTC at line 1 column 50"},
        {"negative hours", R"({"start":"2027-01-02T10:00:00Z","hours":-1})", std::nullopt,
         "invalid value: integer `-1`, expected a number of hours of at least 0 at line 1 column 73"},
        {"hours as a text", R"({"start":"2027-01-02T10:00:00Z","hours":"24"})", std::nullopt,
         "invalid type: string, expected a number of hours of at least 0 at line 1 column 75"},
        {"hours null", R"({"start":"2027-01-02T10:00:00Z","hours":null})", std::nullopt,
         "invalid type: null, expected a number of hours of at least 0 at line 1 column 75"},
        {"paused as a text", R"({"start":"2027-01-02T10:00:00Z","hours":1,"paused":"yes"})", std::nullopt,
         "invalid type: string, expected a boolean at line 1 column 87"},
        {"paused as a list", R"({"start":"2027-01-02T10:00:00Z","hours":1,"paused":[true]})", std::nullopt,
         "invalid type: sequence, expected a boolean at line 1 column 83"},
        {"hours twice", R"({"start":"2027-01-02T10:00:00Z","hours":1,"hours":2})", std::nullopt,
         "duplicate field `hours` at line 1 column 80"},
    };
    for (const auto& c : cases) {
        // The text before the value is 31 characters long, so the value starts at column 32. The
        // columns in the errors follow from that: the number 24 ends at 33, the list is refused at
        // its opening bracket at 32, and {"hours":24} lacks its start at the closing brace at 43.
        // Changing this prefix shifts every expected column.
        const std::string text = R"({"version":"0.1.112","rollout":)" + c.rollout + "}";
        const auto m = parse_manifest(text);
        if (c.error != nullptr) {
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_EQ(m.error().text, c.error) << c.name;
            EXPECT_EQ(m.error().reason, Reason::channel_malformed) << c.name;
            // A failed parse has no manifest to compare, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error();
        EXPECT_EQ(m->rollout, c.read) << c.name;
        EXPECT_EQ(m->version, "0.1.112") << c.name;
    }
    // A first `rollout` of null still counts as given. The error is placed at the end of the
    // second name, at column 39, before its value is looked at.
    EXPECT_EQ(parse_manifest(R"({"version":"1","rollout":null,"rollout":{}})").error().text,
              "duplicate field `rollout` at line 1 column 39");
}

// Release notes are read only as an object of texts under the page's locales, each a plain text
// of at most 2,000 characters; anything else in `notes` is left unread and fails nothing.
TEST(ParseManifest, KeepsOnlyTheValidNotesAndLeavesNotesOfAnotherShapeUnread) {
    using Notes = std::map<std::string, std::string>;
    // Each of these characters takes three bytes in UTF-8, so a limit that counted bytes would
    // wrongly refuse the text.
    const std::string longest = [] {
        std::string s;
        for (int k = 0; k < 2000; ++k) s += "가";  // 2,000 characters, 6,000 bytes
        return s;
    }();
    const struct {
        const char* name;
        std::string notes;
        // Empty when nothing valid was found, which looks the same for `notes` of a wrong shape,
        // an empty object and null.
        Notes read;
    } cases[] = {
        {"all nine locales",
         R"({"ko":"고침","en":"Fixes","ja":"修正","zh-tw":"修正","zh-cn":"修复","vi":"Sửa","th":"แก้ไข","id":"Perbaikan","ms":"Pembetulan"})",
         Notes{{"ko", "고침"},
               {"en", "Fixes"},
               {"ja", "修正"},
               {"zh-tw", "修正"},
               {"zh-cn", "修复"},
               {"vi", "Sửa"},
               {"th", "แก้ไข"},
               {"id", "Perbaikan"},
               {"ms", "Pembetulan"}}},
        {"line breaks and tabs are plain text", R"({"en":"One\n\tTwo\r\nThree"})",
         Notes{{"en", "One\n\tTwo\r\nThree"}}},
        {"a free text", R"("Bug fixes")", {}},
        {"a list", R"(["Bug fixes"])", {}},
        {"a number", "3", {}},
        {"null", "null", {}},
        {"an empty object", "{}", {}},
        {"another locale and a wrong case are left out", R"({"fr":"Corrections","EN":"Fixes","ko":"고침"})",
         Notes{{"ko", "고침"}}},
        {"a note that is not a text", R"({"en":["Fixes"],"ja":{"t":"修正"},"ko":7,"vi":null,"th":"แก้ไข"})",
         Notes{{"th", "แก้ไข"}}},
        {"an empty note", R"({"en":"","ko":"고침"})", Notes{{"ko", "고침"}}},
        {"control characters", R"({"en":"a\u0007b","ja":"a\u009bb","vi":"a\u007fb","ko":"고침"})",
         Notes{{"ko", "고침"}}},
        {"a locale given twice is shown in neither", R"({"en":"One","en":"Two","ko":"고침"})", Notes{{"ko", "고침"}}},
        {"2,000 characters", R"({"ko":")" + longest + R"("})", Notes{{"ko", longest}}},
        {"2,001 characters", R"({"ko":")" + longest + R"(다","en":"Fixes"})", Notes{{"en", "Fixes"}}},
    };
    for (const auto& c : cases) {
        const auto m = parse_manifest(R"({"version":"0.1.112","notes":)" + c.notes + R"(,"mac":"https://m/a"})");
        ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error();
        EXPECT_EQ(m->notes, c.read) << c.name;
        EXPECT_EQ(m->mac, "https://m/a") << c.name << ": the members after the notes are read";
        // No valid notes give null and not an empty object, so whoever uses the result has one
        // case to test for.
        EXPECT_EQ(notes_json(*m), c.read.empty() ? Json(nullptr) : Json(c.read)) << c.name;
    }
}

TEST(RolloutPosition, IsDrawnOnceAndKeptAcrossStartsAndDrawnAgainWhenDamaged) {
    ScratchDir dir;
    int draws = 0;
    const auto draw = [&] {
        ++draws;
        // Each draw gives another value, 0.375 and then 0.5, so a second draw cannot pass for the
        // kept one. These are exact binary fractions, which lets the test compare them with ==.
        return 0.25 + 0.125 * draws;
    };
    {
        // The block ends the life of this object before the next one is made, so the later one can
        // know the place only from the file.
        const StateFile first_start(dir.path());
        EXPECT_EQ(first_start.rollout_position(draw), 0.375);
        EXPECT_EQ(first_start.rollout_position(draw), 0.375);
    }
    const StateFile next_start(dir.path());
    EXPECT_EQ(next_start.rollout_position(draw), 0.375);
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(Json::parse(read_file(dir.path() / "state.json")).at("rolloutPosition"), 0.375);

    const struct {
        const char* name;
        // The stored value must be a number from 0 up to but not including 1. Anything else counts
        // as damaged, so 1 itself is drawn again.
        const char* stored;
    } damaged[] = {
        {"one", "1"},          {"above one", "1.5"}, {"negative", "-0.1"},
        {"a text", "\"0.3\""}, {"null", "null"},     {"a list", "[0.3]"},
    };
    for (const auto& c : damaged) {
        // The file is replaced while `next_start` lives. The new draw expected below happens only
        // if the object reads the file again on every call and does not hold on to the place it
        // gave before.
        write_file(dir.path() / "state.json",
                   std::string(R"({"failedVersions":["0.1.9"],"later":{"x":1},"rolloutPosition":)") + c.stored + "}");
        const int before = draws;
        const double drawn = next_start.rollout_position(draw);
        EXPECT_EQ(draws, before + 1) << c.name;
        EXPECT_GE(drawn, 0.0) << c.name;
        // The counter keeps running through the rows: they draw 0.5, 0.625, 0.75, 0.875, 1.0 and
        // 1.125. For the last two this holds only because a draw outside the interval is replaced.
        EXPECT_LT(drawn, 1.0) << c.name;
        const Json kept = Json::parse(read_file(dir.path() / "state.json"));
        EXPECT_EQ(kept.at("rolloutPosition"), drawn) << c.name << ": the new draw is kept";
        EXPECT_EQ(kept.at("later"), Json({{"x", 1}})) << c.name << ": other members stay";
        EXPECT_EQ(kept.at("failedVersions"), Json({"0.1.9"})) << c.name;
    }
    // A draw outside [0, 1) from a faulty source is not kept as it is.
    ScratchDir other;
    // A stored 1.0 would count as damaged at the next start and cause another draw, so it becomes
    // 0.0, a place that stays.
    EXPECT_EQ(StateFile(other.path()).rollout_position([] { return 1.0; }), 0.0);
}

TEST(RolloutPosition, TheSystemsDrawsFallInTheUnitIntervalAndDiffer) {
    std::set<double> seen;
    for (int k = 0; k < 64; ++k) {
        const double p = draw_rollout_position();
        EXPECT_GE(p, 0.0);
        EXPECT_LT(p, 1.0);
        seen.insert(p);
    }
    // Leaves room for a few equal draws among the 64, while a source that repeats itself would
    // fail.
    EXPECT_GT(seen.size(), 60u);
}

// The update host of these tests: a manifest for 0.1.112 with the given rollout and notes, and an
// archive that is never found (an install that gets past its judgements fails on the download).
class RolloutHost {
public:
    RolloutHost()
        : server_(testing::signed_manifests(testing::channel_key(), [this](const std::string& target) {
              // The handler reads the manifest while a test may change it through set(), hence the
              // lock. The manifest is written out afresh for each request, so a change takes
              // effect without a new server.
              std::lock_guard lock(mutex_);
              // The path must be followed by a `t` in the query, whose value may be anything.
              // Every other target falls through to the 404.
              if (target.starts_with("/launcher/portable-latest.json?t=")) return testing::reply(200, manifest_.dump());
              ++archive_requests_;
              return testing::reply(404, "no");
          })) {
        set({});
    }

    void set(const Json& extra) {
        std::lock_guard lock(mutex_);
        // Starts from the plain manifest each time, so a rollout or notes from an earlier call do
        // not linger. The archive's URL leads back to this same server.
        manifest_ = {{"version", "0.1.112"},
                     {testing::kOwnMembers.url, server_.url("/launcher/TARNIK-0.1.112.tar.gz")},
                     {testing::kOwnMembers.sha256, std::string(64, '0')},
                     {testing::kOwnMembers.signature, "c2ln"}};
        // Members given by the test come last and so replace a default of the same name. An empty
        // argument adds nothing.
        for (const auto& [k, v] : extra.items()) manifest_[k] = v;
    }

    UpdateChannel channel() const {
        UpdateChannel c;
        c.manifest_url = server_.url("/launcher/portable-latest.json");
        c.running_version = "0.1.111";
        // Must be the public half of the key handed to signed_manifests in the constructor, so
        // that the manifests match the channel.
        c.public_key = testing::channel_key().public_b64;
        // Each call builds a new channel, so a test may change its copy, for example the running
        // version, without touching the host.
        return c;
    }

private:
    std::mutex mutex_;
    Json manifest_;
    int archive_requests_ = 0;
    // Comes last so that the mutex and the manifest exist before the first request can arrive and
    // outlive the server at the end.
    testing::LoopbackServer server_;
};

// An unattended install declines a version the rollout has not brought to this install yet, and
// one whose rollout is paused; a press on the pill takes both. An install that gets past the
// judgements goes on to the signature (here the canned one, which is malformed).
TEST(RolloutInstall, AnUnattendedInstallWaitsForItsPlaceAndForAPausedRolloutAPressDoesNot) {
    RolloutHost host;
    ScratchDir tmp;
    // The line stands at 0.5 now: place 0.4 was due at 14:00 and place 0.6 is due at 16:00.
    const auto now = at_utc("2027-01-02T15:00:00Z");  // five hours into a ten-hour rollout
    int positions_asked = 0;
    const auto install = [&](bool unattended, double position) {
        // The place and the clock are passed in, so the outcome depends neither on the state file
        // nor on the real time. `position` is copied, while the counter and `now` are shared by
        // reference.
        InstallGuards guards{.unattended = unattended,
                             .rollout_position =
                                 [&, position] {
                                     ++positions_asked;
                                     return position;
                                 },
                             .clock = [&] { return now; }};
        auto r = install_update_from(
            host.channel(), archive_file_path(tmp.path(), 5), [](ArchiveFile) { return std::string("not reached"); },
            nullptr, guards);
        // Turns an unexpected success into a text that matches none of the expected ones, so it
        // shows up as an ordinary mismatch.
        return r ? std::string("no failure") : r.error().text;
    };
    // The manifest has no rollout yet and the install is a pressed one, so neither rollout
    // judgement applies. The text that comes back serves as the mark of having got past them.
    const std::string past_the_rollout = install(false, 0.9);  // whatever fails after the judgements
    // If this were itself one of the rollout refusals, the rows below that expect to get past
    // would prove nothing.
    ASSERT_NE(past_the_rollout, kRolloutNotYet);
    ASSERT_NE(past_the_rollout, kRolloutPaused);
    const struct {
        const char* name;
        Json rollout;
        bool unattended;
        double position;
        std::string_view said;
    } cases[] = {
        {"no rollout", nullptr, true, 0.9, past_the_rollout},
        {"a place before the line", {{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}}, true, 0.4, past_the_rollout},
        {"a place after the line", {{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}}, true, 0.6, kRolloutNotYet},
        {"a place after the line, from the pill",
         {{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}},
         false,
         0.6,
         past_the_rollout},
        {"not started yet", {{"start", "2027-01-03T10:00:00Z"}, {"hours", 10}}, true, 0.0, kRolloutNotYet},
        {"paused", {{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}, {"paused", true}}, true, 0.0, kRolloutPaused},
        {"paused, from the pill",
         {{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}, {"paused", true}},
         false,
         0.9,
         past_the_rollout},
        {"no hours", {{"start", "2027-01-02T10:00:00Z"}, {"hours", 0}}, true, 0.9, past_the_rollout},
    };
    for (const auto& c : cases) {
        // The null row is sent as a manifest without a `rollout` member, not as one with null in
        // it. The manifest has to be set before the install, which fetches it.
        host.set(c.rollout.is_null() ? Json::object() : Json{{"rollout", c.rollout}});
        EXPECT_EQ(install(c.unattended, c.position), c.said) << c.name;
    }
    const auto reasons = [&](Json rollout) {
        host.set({{"rollout", std::move(rollout)}});
        // No place is given here, and none matters: with a start on the next day every place is
        // still waiting, and a paused rollout refuses them all.
        InstallGuards guards{.unattended = true, .clock = [&] { return now; }};
        return install_update_from(
                   host.channel(), archive_file_path(tmp.path(), 5),
                   [](ArchiveFile) { return std::string("not reached"); }, nullptr, guards)
            .error()
            .reason;
    };
    EXPECT_EQ(reasons({{"start", "2027-01-03T10:00:00Z"}, {"hours", 10}}), Reason::channel_rollout_waiting);
    EXPECT_EQ(reasons({{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}, {"paused", true}}),
              Reason::channel_rollout_paused);
    // A rollout of the wrong shape fails the install, however started, as any damaged manifest.
    host.set({{"rollout", {{"start", "soon"}, {"hours", 10}}}});
    // Only the beginning of the message is looked for, as the rest gives a position that depends
    // on how the manifest was written out.
    EXPECT_NE(install(false, 0.0).find("invalid value: string \"soon\""), std::string::npos);
    // The place is asked only where a running rollout needs it.
    positions_asked = 0;
    // Without a rollout there is nothing to wait for, and a paused one is refused before the place
    // comes into it. Both installs are unattended, since a pressed one would not show the
    // difference.
    host.set({});
    install(true, 0.5);
    host.set({{"rollout", {{"start", "2027-01-02T10:00:00Z"}, {"hours", 10}, {"paused", true}}}});
    install(true, 0.5);
    EXPECT_EQ(positions_asked, 0);
}

// The check offers the version whatever the rollout says (the pill takes it), with the valid notes.
TEST(CheckOffer, AnswersTheVersionWithItsValidNotesWhateverTheRollout) {
    RolloutHost host;
    // Not started for centuries and paused as well, so an unattended install would have two
    // reasons to decline. Of the notes only the Korean one survives: `fr` is not among the locales
    // that are read, and `en` is not a text.
    host.set({{"rollout", {{"start", "2999-01-01T00:00:00Z"}, {"hours", 10}, {"paused", true}}},
              {"notes", {{"ko", "고침"}, {"fr", "Corrections"}, {"en", 5}}}});
    auto offer = check_offer_from(host.channel());
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_EQ(*offer, Json({{"version", "0.1.112"}, {"notes", {{"ko", "고침"}}}}));
    EXPECT_EQ(*check_update_from(host.channel()), "0.1.112") << "check_update answers the version text as before";

    host.set({{"notes", "Bug fixes"}});
    // Notes of the wrong shape leave the member out altogether; the offer does not carry a null in
    // its place.
    EXPECT_EQ(*check_offer_from(host.channel()), Json({{"version", "0.1.112"}})) << "no notes member";
    auto up_to_date = host.channel();
    up_to_date.running_version = "0.1.112";
    // Running the manifest's own version is an answer and not an error: `version` is there, with
    // null as its value.
    EXPECT_EQ(*check_offer_from(up_to_date), Json({{"version", nullptr}}));
    host.set({{"rollout", "24h"}});
    // What a rollout says is ignored by the check, but its shape is not: the manifest is parsed as
    // a whole, so a malformed rollout fails the offer too.
    EXPECT_EQ(check_offer_from(host.channel()).error().reason, Reason::channel_malformed);
}

}  // namespace
}  // namespace tarnik
