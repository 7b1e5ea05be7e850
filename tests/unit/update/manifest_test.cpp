/*
 * Checks how an update manifest is read and what is decided from it before a download: which of
 * two versions is newer, whether the running macOS is recent enough, and which archive belongs to
 * a platform. Most tests walk a table of cases and put the case's name or texts into the failure
 * message, so a failing row can be found. The parser tests compare complete error texts, positions
 * included, so a reworded message or a shifted column fails them. The platform tests build
 * UpdateManifest values by hand and pass the platform as an argument, so their results do not
 * depend on the machine running them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update/manifest.hpp"

namespace tarnik {
namespace {

// `newer` is what version_gt(candidate, reference) must return. The comparison is strict, so two
// versions that come out equal give false in either order.
struct VersionCase {
    const char* candidate;
    const char* reference;
    bool newer;
};

TEST(VersionGt, ComparesNumericPiecesAfterTrimmingAndDroppingLeadingV) {
    // "1.2.3-beta.2" splits into 1, 2, 3, 0, 2 and beats "1.2.3", whose missing pieces are filled
    // up with zeros. "1.2.3-beta" gives 1, 2, 3, 0 and equals "1.2.3". That pair is listed in both
    // orders because a single false would also fit "older".
    const VersionCase cases[] = {
        {" v1.4.0 ", "1.3.9", true},
        {"vv1.2", "1.1", true},            // every leading lower-case v goes
        {"\u00A01.5\u3000", "1.4", true},  // Unicode white space is trimmed too
        {"1.4", "1.4.0", false},           // missing pieces count as zero
        {"1.4.0", "1.4", false},
        {"1.0.0", "1.0.0", false},
        {"1.10.0", "1.9.9", true},  // numeric, not textual
        {"2.0.0", "10.0.0", false},
        {"010", "9", true},         // leading zeros are fine
        {"1.2.x", "1.2.0", false},  // a non-numeric piece is 0
        {"1.2.x", "1.1.9", true},
        {"V2.0.0", "0.0.1", false},  // upper-case V makes the first piece 0
        {"1.2.3-1", "1.2.3", true},  // suffixes are just more pieces
        {"1.2.3-beta", "1.2.3", false},
        {"1.2.3", "1.2.3-beta", false},
        {"1.2.3-beta.2", "1.2.3", true},
        {"1.2.3+7", "1.2.3", true},
        {"1..2", "1.0.1", true},                                 // an empty piece is 0
        {"123456789012345678901", "1", false},                   // 21 digits: out of range, so 0
        {"18446744073709551615", "18446744073709551614", true},  // the largest 64-bit value still counts
        {"18446744073709551616", "1", false},
        {"", "0.0.1", false},
        {"", "", false},
        {"0.0.1", "", true},
    };
    // The message puts both versions in quotes, so that an empty version or surrounding white
    // space can be seen in a failure.
    for (const auto& c : cases)
        EXPECT_EQ(version_gt(c.candidate, c.reference), c.newer)
            << '"' << c.candidate << "\" vs \"" << c.reference << '"';
}

struct ManifestCase {
    const char* name;
    // A std::string and not a C string, because two rows hold a NUL byte, at which a C string
    // would end.
    std::string text;
    const char* error;  // nullptr: parses
};

// Columns count from 1 and point at the last character read. In {"version": 5} the digit is the
// 13th character, so the error says column 13; a value of 1.5 without the space ends at column 14.
// A repeated member is reported at the closing quote of its second name, a map or a list of the
// wrong type at its opening bracket.
TEST(ParseManifest, GivesTheReaderErrorTextsWithLineAndColumn) {
    // The rows with a NUL byte give the length 16 explicitly: 15 characters of JSON and the NUL.
    // Built from the bare literal, the string would stop before the NUL and the row would test
    // something else.
    const ManifestCase cases[] =
    { {"missing version", "{\n  \"mac\": \"x\"\n}", "missing field `version` at line 3 column 1"},
      {"missing version, one line", R"({"mac": "x"})", "missing field `version` at line 1 column 12"},
      {"duplicate", R"({"version":"1","mac":"a","mac":"b"})", "duplicate field `mac` at line 1 column 30"},
      {"duplicate after null", R"({"version":"1","mac":null,"mac":"b"})", "duplicate field `mac` at line 1 column 31"},
      {"duplicate version", R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {"duplicate linux member", R"({"version":"1","linuxSha256":"a","linuxSha256":"b"})",
       "duplicate field `linuxSha256` at line 1 column 46"},
      {"linux an object", R"({"version":"1","linux":{}})", "invalid type: map, expected a string at line 1 column 24"},
      {"version a number", R"({"version": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"version on line 2", "{\n  \"version\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 14"},
      {"version a number at the end", R"({"version":5)",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"version negative", R"({"version":-3})", "invalid type: integer `-3`, expected a string at line 1 column 13"},
      {"version a float", R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
      {"version true", R"({"version":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {"version null", R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {"mac an object", R"({"version":"1","mac":{}})", "invalid type: map, expected a string at line 1 column 22"},
      {"linux a list", R"({"version":"1","linux":["u"]})",
       "invalid type: sequence, expected a string at line 1 column 24"},
      {"html page", "<html><body>Not Found</body></html>", "expected value at line 1 column 1"},
      {"broken ignored member", R"({"version":"1","notes":[1,}])", "expected value at line 1 column 27"},
      {"top-level string", R"("abc")", "invalid type: string, expected struct UpdateManifest at line 1 column 5"},
      {"top-level array", R"(["1"])", "invalid type: sequence, expected struct UpdateManifest at line 1 column 1"},
    // Other syntax errors in the JSON library's words.
    // The library words an empty input its own way since 3.11.3 (Debian 13).
#if NLOHMANN_JSON_VERSION_MAJOR * 10000 + NLOHMANN_JSON_VERSION_MINOR * 100 + NLOHMANN_JSON_VERSION_PATCH >= 31103
      {"empty body", "",
       "attempting to parse an empty input; check that your input string or stream contains the expected JSON at line "
       "1 column 0"},
#else
      {"empty body", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
#endif
      {"cut short", R"({"version":"1")",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 14"},
      {"text after the object", R"({"version":"1"} x)",
       "syntax error while parsing value - invalid literal; last read: '\"1\"} x'; expected end of input at line 1 "
       "column 17"},
      {"a NUL byte after the object", std::string("{\"version\":\"1\"}\0", 16),
       "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input at line 1 "
       "column 16"},
      {"a NUL byte before the end", std::string("{\"version\":\"1\"\0}", 16),
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 15"},
      {"trailing comma", R"({"version":"1",})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 16"},
      {"number out of range", R"({"version":1e400})", "number overflow parsing '1e400' at line 1 column 16"},
      {"bad escape", R"({"version":"1\x"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"1\\x' at "
       "line 1 column 15"},
      {"only version", R"({"version":"1.2.3"})", nullptr},
      {"white space after", "{\"version\":\"1\"}\n\t \r\n", nullptr},
      {"byte order mark", "\xEF\xBB\xBF{\"version\":\"1\"}", nullptr},  // skipped, as JSON readers may
      {"other members ignored", R"({"notes":{"a":[1,2.5e3,{"b":null}],"c":"d"},"version":"1","notes":true})", nullptr},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        if (c.error == nullptr) {
            // The streamed operands are evaluated only when the check fails, so m.error() is not
            // called on a result that holds a manifest.
            EXPECT_TRUE(m.has_value()) << c.name << ": " << m.error();
        } else {
            // ASSERT and not EXPECT, because the next line reads the error, which exists only when
            // parsing failed. It leaves the whole test, so the rows after a failing one are not
            // run.
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_EQ(m.error(), c.error) << c.name;
        }
    }
}

TEST(ParseManifest, ReadsEveryFieldAndTreatsNullAsAbsent) {
    auto m = parse_manifest(R"({
  "version": "v2.0.0",
  "url": null,
  "sha256": "ab",
  "signature": "cd",
  "mac": "https://host/TARNIK-2.0.0.tar.gz",
  "macSha256": "sha256:00ff",
  "macSignature": "c2ln\u003d",
  "linux": "https://host/TARNIK-2.0.0-linux.tar.gz",
  "linuxSha256": "11ee",
  "linuxSignature": "bGlu",
  "macMinimumSystemVersion": "12.0",
  "releaseNotes": "\ud83d\ude00 new"
})");
    // The lines below dereference the result, so the test has to stop here when the manifest did
    // not parse.
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version, "v2.0.0");
    // A null member leaves the optional without a value; it does not become an empty text.
    EXPECT_FALSE(m->url.has_value());
    EXPECT_EQ(m->sha256, "ab");
    EXPECT_EQ(m->signature, "cd");
    EXPECT_EQ(m->mac, "https://host/TARNIK-2.0.0.tar.gz");
    // The digest is kept as written, "sha256:" prefix included. Reading the manifest neither
    // strips nor checks it.
    EXPECT_EQ(m->mac_sha256, "sha256:00ff");
    EXPECT_EQ(m->mac_signature, "c2ln=");  // escapes are decoded
    EXPECT_EQ(m->linux_url, "https://host/TARNIK-2.0.0-linux.tar.gz");
    EXPECT_EQ(m->linux_sha256, "11ee");
    EXPECT_EQ(m->linux_signature, "bGlu");
    EXPECT_EQ(m->mac_minimum_system_version, "12.0");
    // Of the wrong type it fails the manifest like every other member.
    EXPECT_EQ(parse_manifest(R"({"version":"1","macMinimumSystemVersion":12})").error(),
              "invalid type: integer `12`, expected a string at line 1 column 43");
}

// A Mac older than the new version needs is offered nothing for it, before anything downloads,
// and told which macOS that is; a Linux build, an unknown system version or no minimum leave it
// to the check of the unpacked bundle.
TEST(PlatformMinimum, DeclinesAVersionForANewerMacosThanTheOneRunning) {
    // The rows cover both outcomes. A minimum of "14" is met by "14.0", since a missing piece
    // counts as zero, and " 12.3 " appears in the message without its spaces. An absent minimum or
    // an unknown running version offers the update.
    const struct {
        UpdatePlatform platform;
        std::optional<std::string> minimum;
        std::optional<std::string> running;
        const char* declined;  // null: offered
    } cases[] = {
        {UpdatePlatform::macos, "14.0", "13.6.1", "새 버전은 macOS 14.0 이상이 필요함 — 업데이트를 제공하지 않습니다."},
        {UpdatePlatform::macos, " 12.3 ", "12.2", "새 버전은 macOS 12.3 이상이 필요함 — 업데이트를 제공하지 않습니다."},
        {UpdatePlatform::macos, "14", "14.0", nullptr},
        {UpdatePlatform::macos, "14.0", "15.1", nullptr},
        {UpdatePlatform::macos, "11.0", "11.0", nullptr},
        {UpdatePlatform::macos, std::nullopt, "11.0", nullptr},
        {UpdatePlatform::macos, "14.0", std::nullopt, nullptr},
        {UpdatePlatform::linux_desktop, "99.0", "11.0", nullptr},
    };
    for (const auto& c : cases) {
        UpdateManifest m;
        m.version = "9.9.9";
        m.mac_minimum_system_version = c.minimum;
        // The running system's version is passed in, so the macOS rows give the same result on a
        // Linux machine.
        const auto judged = judge_platform_minimum(m, c.platform, c.running);
        // Names the row for failure messages, with "-" standing for an absent value.
        const std::string name = c.minimum.value_or("-") + " on " + c.running.value_or("-");
        if (c.declined == nullptr) {
            EXPECT_TRUE(judged.has_value()) << name;
        } else {
            ASSERT_FALSE(judged.has_value()) << name;
            EXPECT_EQ(judged.error(), c.declined) << name;
        }
    }
}

TEST(PlatformArtifact, TakesEachPlatformsOwnThreeMembersAndOnlyWhenAllArePresent) {
    UpdateManifest m;
    m.version = "9.9.9";
    // An empty manifest yields no artifact for either platform. From here on the same `m` is
    // filled step by step, so the order of the statements below matters.
    EXPECT_FALSE(platform_artifact(m, UpdatePlatform::macos));
    EXPECT_FALSE(platform_artifact(m, UpdatePlatform::linux_desktop));
    m.mac = "mac-url";
    m.mac_sha256 = "mac-digest";
    EXPECT_FALSE(platform_artifact(m, UpdatePlatform::macos));  // signature missing
    // An empty signature counts as present: what decides is whether the optional holds a value,
    // not what the text is.
    m.mac_signature = "";
    auto mac = platform_artifact(m, UpdatePlatform::macos);
    ASSERT_TRUE(mac);  // texts are not validated here
    EXPECT_EQ(mac->url, "mac-url");
    EXPECT_EQ(mac->sha256, "mac-digest");
    EXPECT_EQ(mac->signature, "");
    // A Linux build never takes the macOS archive, and the other way round.
    EXPECT_FALSE(platform_artifact(m, UpdatePlatform::linux_desktop));
    m.linux_url = "linux-url";
    m.linux_sha256 = "linux-digest";
    EXPECT_FALSE(platform_artifact(m, UpdatePlatform::linux_desktop));
    m.linux_signature = "linux-signature";
    auto linux_artifact = platform_artifact(m, UpdatePlatform::linux_desktop);
    ASSERT_TRUE(linux_artifact);
    EXPECT_EQ(linux_artifact->url, "linux-url");
    EXPECT_EQ(linux_artifact->sha256, "linux-digest");
    EXPECT_EQ(linux_artifact->signature, "linux-signature");
    // Filling in the Linux members has left the macOS artifact as it was.
    EXPECT_EQ(platform_artifact(m, UpdatePlatform::macos)->url, "mac-url");
    // The digest and the signature of the macOS archive are still set; losing the URL alone is
    // enough to withdraw the artifact, while the Linux one stays.
    m.mac.reset();
    EXPECT_FALSE(platform_artifact(m, UpdatePlatform::macos));
    EXPECT_TRUE(platform_artifact(m, UpdatePlatform::linux_desktop));
}

}  // namespace
}  // namespace tarnik
