/*
 * Checks that an update archive gets past signature, digest and size checks only as published, and
 * that nothing else reaches the step that installs it. One archive is signed in several ways by
 * the real minisign program, once for the whole suite, and the tests share the resulting texts
 * read-only. The first group calls the verifier on bytes in memory, the next downloads them from a
 * loopback server, and the last runs the whole path from manifest to apply step against a host
 * that serves both. Error texts are compared in full, which also pins down the order of the
 * checks.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include "signed_channel.hpp"
#include "support/base64.hpp"
#include "test_only.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::MinisignKey;
using testing::ScratchDir;

// The size floor as published: 1,000,000 bytes pass it for a macOS archive and 100,000 for a Linux
// one (the system provides a Linux bundle's libraries), one byte less does not. Written out here,
// not taken from the code, so that a changed floor fails these tests.
#if defined(__APPLE__)
constexpr std::size_t kPublishedFloor = 1'000'000;
#else
constexpr std::size_t kPublishedFloor = 100'000;
#endif
// These texts are spelled out here and not taken from the product, so a changed wording fails the
// tests that compare it.
constexpr const char* kRefused = "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다.";
constexpr const char* kTooSmall = "다운로드 크기가 비정상적으로 작습니다.";
constexpr const char* kMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";

// The verifier takes the text of a .minisig file wrapped in Base64. The length goes along with the
// pointer, so bytes that are not valid text, such as the 0xFF of a later test, are encoded
// unchanged.
std::string b64(std::string_view text) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for a
    // negative value, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One archive of exactly the size floor, signed by the real minisign program in every way the
// tests need. Made once for the whole suite.
struct Signed {
    // Declared first and so destroyed last: the key files named by the two members below lie in
    // this folder, which goes away with the object.
    ScratchDir dir;
    MinisignKey key;
    MinisignKey other;
    std::string archive;   // kPublishedFloor random bytes
    std::string minisig;   // pre-hashed, the right key
    std::string legacy;    // legacy (not pre-hashed), the right key
    std::string by_other;  // pre-hashed, another key
    std::string padded;    // pre-hashed, right key, a comment that leaves "=" padding in its Base64
    std::string for_112;   // pre-hashed, right key, trusted comment naming version 0.1.112
    std::string for_111;   // the same archive signed as version 0.1.111
    std::string spaced;    // for 0.1.112, its words apart by several blanks and a tab
    std::string no_file;   // for 0.1.112, naming no file

    // Keys are new on every run, while the archive comes from a fixed seed and stays the same.
    // Each signing writes its result to the same .minisig path beside the archive, so the text has
    // to be kept as a string before the next call. A failing minisign throws, and the suite then
    // has no data to work on.
    Signed() {
        key = MinisignKey::make(dir / "keys", "update");
        other = MinisignKey::make(dir / "keys", "other");
        archive = testing::random_bytes(kPublishedFloor);
        const auto file = dir / "TARNIK.tar.gz";
        testing::write_file(file, archive);
        minisig = key.sign(file);
        legacy = key.sign(file, {"-l"});
        by_other = other.sign(file);
        // Base64 ends in "=" exactly when the input length is not a multiple of 3. The first pass
        // signs with "release"; if the text then has, say, 300 bytes, the comment grows by one
        // character and the second text of 301 bytes ends in "==". Two passes are therefore
        // enough.
        for (std::string comment = "release"; padded.empty() || padded.size() % 3 == 0; comment += "+")
            padded = key.sign(file, {"-t", comment});
        for_112 = key.sign(file, {"-t", "version:0.1.112 file:TARNIK-0.1.112.tar.gz"});
        for_111 = key.sign(file, {"-t", "version:0.1.111 file:TARNIK-0.1.111.tar.gz"});
        // Blanks at both ends and a mixed run in the middle: splitting at single separators must
        // not turn the gaps into words of their own or leave a blank on a value.
        spaced = key.sign(file, {"-t", "  version:0.1.112 \t  file:TARNIK-0.1.112.tar.gz  "});
        no_file = key.sign(file, {"-t", "version:0.1.112"});
    }
};

class Verification : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because making keys and signatures starts an
    // external program many times. Tests must leave the shared object unchanged and alter copies
    // instead.
    static void SetUpTestSuite() { s_ = std::make_unique<Signed>(); }
    // Releasing the object here removes its scratch folder at the end of the suite and does not
    // leave that to the destruction of static objects.
    static void TearDownTestSuite() { s_.reset(); }
    // Valid only between the set-up and the tear-down of the suite, since the pointer is null
    // outside them.
    static Signed& s() { return *s_; }

private:
    static inline std::unique_ptr<Signed> s_;
};

TEST_F(Verification, AcceptsAPrehashedSignatureOfTheRightKeyWithBlanksAround) {
    EXPECT_TRUE(verify_signature(s().archive, b64(s().minisig), s().key.public_b64));
    // Blanks around the outer Base64 are tolerated at both ends, line ends of either style
    // included. A line break inside the text is refused, as a later test shows.
    EXPECT_TRUE(verify_signature(s().archive, " \n" + b64(s().minisig) + "\r\n\t", s().key.public_b64));
    EXPECT_TRUE(verify_signature(s().archive, b64(s().minisig), " " + s().key.public_b64 + "\n"));
    // The untrusted comment is covered by nothing, by design of the format.
    std::string other_untrusted = s().minisig;
    // Inserts before the first line end, so the text still has its four lines and just the
    // untrusted comment is longer.
    other_untrusted.insert(other_untrusted.find('\n'), " (mirrored)");
    EXPECT_TRUE(verify_signature(s().archive, b64(other_untrusted), s().key.public_b64));
}

// The user sees one text whichever step refused; the reason says which, so that no step can be
// dropped without a test noticing.
TEST_F(Verification, RefusesEveryInauthenticArchiveOrSignatureWithTheOneTextAndTheStepsOwnReason) {
    std::string flipped = s().archive;
    // Flips the lowest bit of the middle byte. The length stays the same, so nothing but the
    // signature over the content can notice.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    std::string altered_comment = s().minisig;
    // The leading line end keeps the search from matching inside "untrusted comment: " on the
    // first line. The searched text is 18 characters long, so the insertion lands at the start of
    // the comment's value.
    const auto at = altered_comment.find("\ntrusted comment: ") + 18;
    altered_comment.insert(at, "version:9.9.9 ");

    // The archive is held by reference to spare a copy per case; both strings referred to outlive
    // the table.
    const struct {
        const char* name;
        const std::string& archive;
        std::string signature;
        Reason reason;
    } cases[] = {
        {"another key", s().archive, b64(s().by_other), Reason::signature_other_key},
        {"legacy signature, right key", s().archive, b64(s().legacy), Reason::signature_legacy},
        {"trusted comment altered", s().archive, b64(altered_comment), Reason::signature_comment_forged},
        {"one bit of the archive flipped", flipped, b64(s().minisig), Reason::signature_invalid},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(c.archive, c.signature, s().key.public_b64);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), kRefused) << c.name;
        // Names are compared in place of the enumerators so that a failing test prints which
        // reason came back.
        EXPECT_EQ(reason_name(r.error().reason), reason_name(c.reason)) << c.name;
        EXPECT_FALSE(r.error().cause.empty()) << c.name << ": the log is told which step refused";
    }
}

TEST(SignedVersions, AreTheValuesOfTheVersionWordsOfTheTrustedComment) {
    using V = std::vector<std::string_view>;
    // A single version still comes back as a list, so a caller can tell none, one and several
    // apart.
    EXPECT_EQ(signed_versions("version:0.1.112 file:TARNIK-0.1.112.tar.gz"), V{"0.1.112"});
    EXPECT_EQ(signed_versions("file:a.tar.gz\tversion:1.0.0"), V{"1.0.0"});
    EXPECT_EQ(signed_versions("timestamp:1700000000\tfile:TARNIK.tar.gz\thashed"), V{});  // minisign's default
    EXPECT_EQ(signed_versions("release version 2"), V{});
    // The prefix must stand at the start of a word, so "myversion:2" does not count. A bare
    // "version:" does count and gives an empty value, which differs from naming no version at all.
    EXPECT_EQ(signed_versions("myversion:2 version:"), V{""});
    // Several version words are returned in their order in the comment. The inner parentheses keep
    // the macro from splitting its arguments at the comma between the braces.
    EXPECT_EQ(signed_versions("version:1 version:2"), (V{"1", "2"}));
}

// The trusted comment is signed by the global signature, so the version and file it names are the
// publisher's; the manifest's are anyone's who controls the manifest. Both are judged from the
// signature text alone, before the download, and again with the archive.
TEST_F(Verification, RefusesAnArchiveSignedForAnotherVersionOrFileThanTheManifestNames) {
    // The version from the signature comes first in the text and the manifest's second; the cases
    // below with the two swapped would show a mix-up.
    const std::string other_version = "서명 버전 불일치 — 설치를 거부합니다. (서명 0.1.111, 매니페스트 0.1.112)";
    const SignedFor for_112{"0.1.112", "TARNIK-0.1.112.tar.gz"};
    const struct {
        const char* name;
        std::string signature;
        std::optional<SignedFor> signed_for;
        std::string error;  // empty: accepted
    } cases[] = {
        {"signed for the manifest's version and archive", b64(s().for_112), for_112, ""},
        {"manifest version with blanks around", b64(s().for_112), SignedFor{" 0.1.112\n", "TARNIK-0.1.112.tar.gz"}, ""},
        {"words apart by several blanks and a tab", b64(s().spaced), for_112, ""},
        {"signed for an older version", b64(s().for_111), for_112, other_version},
        {"signed for a newer one", b64(s().for_112), SignedFor{"0.1.111", "TARNIK-0.1.112.tar.gz"},
         "서명 버전 불일치 — 설치를 거부합니다. (서명 0.1.112, 매니페스트 0.1.111)"},
        {"spelled differently", b64(s().for_112), SignedFor{"v0.1.112", "TARNIK-0.1.112.tar.gz"},
         "서명 버전 불일치 — 설치를 거부합니다. (서명 0.1.112, 매니페스트 v0.1.112)"},
        {"signed for another archive", b64(s().for_112), SignedFor{"0.1.112", "TARNIK-0.1.112-mac.tar.gz"},
         "서명 파일 불일치 — 설치를 거부합니다. (서명 TARNIK-0.1.112.tar.gz, 매니페스트 TARNIK-0.1.112-mac.tar.gz)"},
        {"naming no archive", b64(s().no_file), for_112,
         "서명 파일 불일치 — 설치를 거부합니다. (서명 -, 매니페스트 TARNIK-0.1.112.tar.gz)"},
        {"no version in the comment", b64(s().minisig), for_112, "서명에 버전 없음 — 설치를 거부합니다."},
        {"nothing to compare with", b64(s().for_111), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Both entry points must give the same verdict and the same text, although the second sees
        // no archive. That agreement is what allows a mismatch to be refused before the download.
        for (const bool with_archive : {false, true}) {
            auto r = with_archive ? verify_signature(s().archive, c.signature, s().key.public_b64, c.signed_for)
                                  : check_signature_text(c.signature, s().key.public_b64, c.signed_for);
            if (c.error.empty()) {
                // The streamed part, with its call of error(), is evaluated only if the check
                // fails, so it is not reached for an accepted signature.
                EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
            } else {
                ASSERT_FALSE(r.has_value()) << c.name;
                EXPECT_EQ(r.error(), c.error) << c.name;
            }
        }
    }
    // A version word put into the comment afterwards breaks the global signature first, also
    // without the archive.
    std::string forged = s().minisig;
    // The added word names the very version asked for, while the default comment still names the
    // file TARNIK.tar.gz. Were the words compared before the comment's signature, the file
    // mismatch text would appear here in place of the general refusal.
    forged.insert(forged.find("\ntrusted comment: ") + 18, "version:0.1.112 ");
    for (auto r : {verify_signature(s().archive, b64(forged), s().key.public_b64, for_112),
                   check_signature_text(b64(forged), s().key.public_b64, for_112)}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), kRefused);
    }
}

TEST(ArchiveFileName, IsTheLastSegmentOfTheUrlsPath) {
    // The query and fragment are cut off before the last slash is looked for, otherwise
    // "?sig=x/y#top" would give "y". Percent escapes are decoded, blanks around the address are
    // dropped, and a path that ends in a slash gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/launcher/TARNIK-0.1.112.tar.gz", "TARNIK-0.1.112.tar.gz"},
        {"https://h/launcher/TARNIK-0.1.112.tar.gz?sig=x/y#top", "TARNIK-0.1.112.tar.gz"},
        {"https://h/launcher/TARNIK%200.1.tar.gz", "TARNIK 0.1.tar.gz"},
        {" https://h/a.tar.gz\n", "a.tar.gz"},
        {"https://h/launcher/", ""},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(archive_file_name(url), name) << url;
}

TEST_F(Verification, RefusesAKeyWithTheRightIdButOtherKeyBytes) {
    // Same key id as the signer's, the other key's Ed25519 key: only the signature itself can tell.
    auto right = base64_decode_strict(s().key.public_b64);
    auto wrong = base64_decode_strict(s().other.public_b64);
    // Both must have decoded before they are dereferenced below.
    ASSERT_TRUE(right && wrong);
    // A decoded minisign public key is 2 bytes of algorithm, 8 bytes of key id and 32 bytes of
    // key. Copying bytes 2 to 9 gives the wrong key the signer's id, so it gets past the
    // comparison of ids and fails at the signature itself.
    std::copy(right->begin() + 2, right->begin() + 10, wrong->begin() + 2);
    auto r = verify_signature(s().archive, b64(s().minisig), base64_encode(*wrong));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kRefused);
}

TEST_F(Verification, ReportsUndecodableSignatureTextsWithTheirDecoderDetail) {
    const std::string padded = b64(s().padded);
    // Without padding at the end, the "padding missing" case would equal the valid text and test
    // nothing.
    ASSERT_TRUE(padded.ends_with("="));
    // Proves that the text verifies as it stands, so the refusals below come from the changes made
    // to it.
    ASSERT_TRUE(verify_signature(s().archive, padded, s().key.public_b64));
    std::string unpadded = padded;
    while (unpadded.ends_with("=")) unpadded.pop_back();
    std::string broken_line = padded;
    // The error names what was inserted: symbol 10 is the line end's byte value, and 20 is its
    // offset counted from zero.
    broken_line.insert(20, "\n");
    // The byte 0xFF cannot occur in UTF-8. It stands after "unt", hence index 3 in the expected
    // error. The "r" behind it is no hexadecimal digit and so ends the escape.
    const std::string not_utf8 = b64(std::string("unt\xFFrusted comment: x\n"));
    const std::string three_lines = b64("untrusted comment: a\nRUQ=\ntrusted comment: b\n");
    std::string no_untrusted = s().minisig;
    // Replaces the nine letters of "untrusted", so the line begins with "comments comment: " and
    // the number of lines stays four.
    no_untrusted.replace(0, 9, "comments");

    // The cases follow the order of decoding: Base64 first, then UTF-8, then the lines of the
    // signature. Each fails at one stage with an input that passes the stages before it.
    const struct {
        const char* name;
        std::string signature;
        std::string error;
    } cases[] = {
        {"padding missing", unpadded, "서명 base64 디코드 실패: Invalid padding"},
        {"line break inside", broken_line, "서명 base64 디코드 실패: Invalid symbol 10, offset 20."},
        {"not UTF-8", not_utf8, "서명 텍스트 디코드 실패: invalid utf-8 sequence of 1 bytes from index 3"},
        {"three lines", three_lines, "서명 파싱 실패: the signature has fewer than four lines"},
        {"no untrusted comment", b64(no_untrusted),
         "서명 파싱 실패: the first line does not start with \"untrusted comment: \""},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(s().archive, c.signature, s().key.public_b64);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST_F(Verification, ReportsAnUnusablePublicKeyAfterTheSignatureParses) {
    // An empty setting is read as a list with one empty entry, and entries are numbered from 1 in
    // the error.
    auto r = verify_signature(s().archive, b64(s().minisig), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "공개키 디코드 실패: key 1 of the list is empty");
    // Dropping the first character leaves 55 of the 56 characters of an encoded key, which is not
    // a multiple of 4 and so cannot be decoded.
    r = verify_signature(s().archive, b64(s().minisig), s().key.public_b64.substr(1));
    ASSERT_FALSE(r.has_value());
    // Compared by its beginning only, because the decoder's own detail follows after the colon.
    EXPECT_TRUE(r.error().text.starts_with("공개키 디코드 실패: key 1: the public key is not valid Base64: "))
        << r.error();
}

// Keys are separated by commas and blanks around an entry are dropped. One unusable entry spoils
// the whole list, even when the signing key stands before it: "right,,other" is refused as a bad
// key and not verified with the first entry.
TEST_F(Verification, TrustsEveryKeyOfTheListByItsKeyIdAndRefusesAListWithAnEmptyEntry) {
    const std::string right = s().key.public_b64;
    const std::string other = s().other.public_b64;
    struct Case {
        const char* name;
        std::string keys;
        // The default reason doubles as the mark for success here, so a case cannot expect a
        // refusal without a reason.
        Reason reason;  // unspecified: verified
    };
    const Case cases[] = {
        {"the signing key alone", right, Reason::unspecified},
        {"the signing key second", other + "," + right, Reason::unspecified},
        {"the signing key first, blanks around", " " + right + " ,\t" + other + "\n", Reason::unspecified},
        {"only another key", other, Reason::signature_other_key},
        {"an empty entry", right + ",," + other, Reason::signature_bad_key},
        {"a comma at the end", right + ",", Reason::signature_bad_key},
        {"an entry that is no key", other + ",RWQ" + right.substr(3, 10), Reason::signature_bad_key},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(s().archive, b64(s().minisig), c.keys);
        // For a refusal the reason is what matters: it tells a list without the matching key from
        // a list that could not be read.
        if (c.reason == Reason::unspecified) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().logged();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().reason, c.reason) << c.name << ": " << r.error().logged();
        }
    }
}

// ---- download_verified ----

TEST_F(Verification, DownloadAcceptsThePublishedDigestInEveryAllowedSpelling) {
    LoopbackServer server([&](const std::string&) { return testing::reply(200, s().archive, "application/gzip"); });
    const std::string digest = sha256_hex(s().archive);
    // The helper returns an empty string if hashing fails, which would make the spellings below
    // meaningless.
    ASSERT_EQ(digest.size(), 64u);
    // Blanks at the ends are dropped first, then the "sha256:" prefix, even when it is repeated.
    // The digits themselves may be in either case.
    for (const std::string& published : {digest, upper(digest), "sha256:" + digest, "sha256:sha256:" + digest,
                                         "  " + digest + " \n", " sha256:" + upper(digest) + "\t"}) {
        auto body = testing::download_bytes(server.url("/a.tar.gz"), published);
        ASSERT_TRUE(body.has_value()) << published << ": " << body.error();
        EXPECT_EQ(*body, s().archive);
    }
    // What is not tolerated: a blank between prefix and digits, a prefix in capitals, 63 digits
    // and 65 digits. They end in the mismatch text and get no error of their own.
    for (const std::string& published : {"sha256: " + digest, "SHA256:" + digest, digest.substr(1), digest + "0"}) {
        auto body = testing::download_bytes(server.url("/a.tar.gz"), published);
        ASSERT_FALSE(body.has_value()) << published;
        EXPECT_EQ(body.error(), kMismatch) << published;
    }
}

TEST_F(Verification, DownloadRefusesAnythingBelowTheSizeFloorBeforeLookingAtTheDigest) {
    // One byte under the floor, published with its own correct digest, so the size is the one
    // thing left to object to.
    const std::string short_archive = s().archive.substr(0, kPublishedFloor - 1);
    LoopbackServer server([&](const std::string& target) {
        if (target == "/short") return testing::reply(200, short_archive);
        // An error page of 3026 bytes. Its digest does not match the published one either, so the
        // size text in the result shows that the size is judged first.
        return testing::reply(404, "<html><body>" + std::string(3000, 'x') + "</body></html>", "text/html");
    });
    auto body = testing::download_bytes(server.url("/short"), sha256_hex(short_archive));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), kTooSmall);
    body = testing::download_bytes(server.url("/missing"), sha256_hex(s().archive));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), kTooSmall);
}

TEST_F(Verification, DownloadFailsWithTheBodyErrorWhenTheTimeOutExpires) {
    LoopbackServer server([&](const std::string&) {
        auto r = testing::reply(200, s().archive);
        // The full length is announced but nothing follows the first 1000 bytes, so the client is
        // already reading the body when its 400 ms run out. The error is therefore the one for the
        // body and not one for connecting.
        r.stall_after = 1000;
        return r;
    });
    auto body = testing::download_bytes(server.url("/a.tar.gz"), sha256_hex(s().archive), 400ms);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "error decoding response body for url (" + server.url("/a.tar.gz") + ")");
}

TEST_F(Verification, DownloadRefusesAnArchiveOverTheCapWithItsOwnText) {
    // With an announced length the excess can be known from the headers; without one it shows only
    // while counting the bytes that arrive. Both ways must end in the same text.
    for (const bool announced : {true, false}) {
        LoopbackServer server([&](const std::string&) {
            auto r = testing::reply(200, s().archive, "application/gzip");
            r.announce_length = announced;
            return r;
        });
        const std::string digest = sha256_hex(s().archive);
        // The cap is inclusive: an archive one byte larger than the cap is refused, and the same
        // archive passes below when the cap equals its size.
        auto body = testing::download_bytes(server.url("/a.tar.gz"), digest, 10s, nullptr, s().archive.size() - 1);
        ASSERT_FALSE(body.has_value()) << announced;
        EXPECT_EQ(body.error(), kArchiveTooLarge) << announced;
        body = testing::download_bytes(server.url("/a.tar.gz"), digest, 10s, nullptr, s().archive.size());
        ASSERT_TRUE(body.has_value()) << announced << ": " << body.error();
        EXPECT_EQ(*body, s().archive);
    }
}

// ---- progress ----

TEST(ThrottledProgress, PassesOnTheFirstPieceEveryWholePercentAndTheEnd) {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    auto progress =
        throttled_progress([&](std::uint64_t r, std::optional<std::uint64_t> t) { seen.emplace_back(r, t); });
    // A thousand pieces of 1000 bytes, so ten of them make one percent. The first is passed on at
    // once, then those at 10,000, 20,000 and so on up to 1,000,000, which gives 1 + 100 calls.
    for (std::uint64_t received = 1000; received <= 1'000'000; received += 1000) progress(received, 1'000'000);
    ASSERT_EQ(seen.size(), 101u);  // 0 % (the first piece), then 1 % to 100 %
    EXPECT_EQ(seen.front().first, 1000u);
    // Entry 0 is the first piece, so entry k is the one that reached k percent exactly.
    for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k].first, k * 10'000) << k;
    EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{1'000'000, 1'000'000}));
}

TEST(ThrottledProgress, WithoutALengthPassesOnAtMostOncePerInterval) {
    std::vector<std::uint64_t> seen;
    // Without a total there is no percentage to go by, so time decides. With an interval of an
    // hour, 500 calls in quick succession yield just the first.
    auto hourly = throttled_progress([&](std::uint64_t r, std::optional<std::uint64_t>) { seen.push_back(r); },
                                     std::chrono::hours(1));
    for (std::uint64_t received = 1; received <= 500; ++received) hourly(received, std::nullopt);
    EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
    seen.clear();
    // An interval of zero has elapsed at each call, so nothing is held back. Both callbacks append
    // to the same list, which is why it is cleared in between.
    auto every = throttled_progress([&](std::uint64_t r, std::optional<std::uint64_t>) { seen.push_back(r); }, 0ms);
    for (std::uint64_t received = 1; received <= 5; ++received) every(received, std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(Verification, DownloadReportsTheBytesReceivedAgainstTheAnnouncedLengthOrNone) {
    for (const bool announced : {true, false}) {
        LoopbackServer server([&](const std::string&) {
            auto r = testing::reply(200, s().archive, "application/gzip");
            r.announce_length = announced;
            // Pieces with a pause between them, so that they reach the client apart.
            r.piece = 64 * 1024;
            // The pause follows each piece. At the Linux floor of 100,000 bytes the body goes out
            // as 65,536 and 34,464 bytes, enough for the two reports demanded below.
            r.pause = 20ms;
            return r;
        });
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
        auto body =
            testing::download_bytes(server.url("/a.tar.gz"), sha256_hex(s().archive), 10s,
                                    [&](std::uint64_t r, std::optional<std::uint64_t> t) { seen.emplace_back(r, t); });
        ASSERT_TRUE(body.has_value()) << body.error();
        ASSERT_GE(seen.size(), 2u) << "the body came in pieces";
        // A length that was not announced must be reported as none, not as zero or as the count so
        // far.
        const std::optional<std::uint64_t> total =
            announced ? std::optional<std::uint64_t>(kPublishedFloor) : std::nullopt;
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].second, total) << k;
            if (k > 0) {
                // Counts are running totals, so a report must exceed the one before it.
                EXPECT_GT(seen[k].first, seen[k - 1].first) << k;
            }
        }
        // The last report must carry the full size, otherwise a progress display would stop short
        // of the end.
        EXPECT_EQ(seen.back().first, kPublishedFloor);
    }
}

// ---- install_update_from: the three checks guard the disk ----

struct Publication {
    // Kept as text and served as it stands, so a test can also publish something that is not JSON.
    std::string manifest;
    std::string archive;
};

// Serves a manifest at /launcher/portable-latest.json and an archive at
// /launcher/TARNIK-0.1.112.tar.gz, the name the test signatures carry.
class UpdateHost {
public:
    explicit UpdateHost(Publication p)
        : p_(std::move(p)),
          server_(testing::signed_manifests(testing::channel_key(), [this](const std::string& target) {
              // Runs on the server's thread while the test's thread may call publish, so both take
              // the lock before touching the publication.
              std::lock_guard lock(mutex_);
              // The client adds a "t" parameter to the manifest's address, hence the comparison by
              // prefix. The archive below must be asked for by its exact path.
              if (target.starts_with("/launcher/portable-latest.json?t=")) return testing::reply(200, p_.manifest);
              if (target == kArchivePath) return testing::reply(200, p_.archive, "application/gzip");
              return testing::reply(404, "<html>not found</html>", "text/html");
          })) {}
    static constexpr const char* kArchivePath = "/launcher/TARNIK-0.1.112.tar.gz";
    std::string archive_url() { return server_.url(kArchivePath); }
    // Counts since the host was created, so a test that publishes several times has to compare
    // with the count taken beforehand.
    int archive_requests() {
        int n = 0;
        for (const auto& head : requests()) n += head.starts_with(std::string("GET ") + kArchivePath) ? 1 : 0;
        return n;
    }
    // The archives' key and, beside it, the key the host signs its manifests with.
    UpdateChannel channel(const std::string& public_key) {
        UpdateChannel c;
        c.manifest_url = server_.url("/launcher/portable-latest.json");
        // The version the manifests are measured against: 0.1.112 and 0.1.113 are newer and
        // 0.1.111 is equal.
        c.running_version = "0.1.111";
        c.public_key = public_key + "," + testing::channel_key().public_b64;
        return c;
    }
    std::vector<std::string> requests() { return server_.requests(); }
    // Swaps manifest and archive together under the lock, so no request can find one of them half
    // replaced.
    void publish(Publication p) {
        std::lock_guard lock(mutex_);
        p_ = std::move(p);
    }

private:
    // The lock and the publication stand before the server because its thread starts in its
    // constructor and the handler uses both. In the reverse order of destruction the server is
    // stopped and joined before they go away.
    std::mutex mutex_;
    Publication p_;
    LoopbackServer server_;
};

std::string manifest_json(const std::string& version, const std::string& url, const std::string& digest,
                          const std::string& signature) {
    // Uses the member names of the platform the test was built for, since those are the ones this
    // build installs from.
    Json m = {{"version", version},
              {testing::kOwnMembers.url, url},
              {testing::kOwnMembers.sha256, digest},
              {testing::kOwnMembers.signature, signature}};
    return m.dump(2);
}

TEST_F(Verification, InstallHandsOnlyAFullyVerifiedArchiveToTheApplyStep) {
    // Starts empty because the system picks the port: the archive's address, which the manifests
    // must contain, is known only once the server runs.
    UpdateHost host({});
    const std::string url = host.archive_url();
    std::string flipped = s().archive;
    flipped[7] = static_cast<char>(flipped[7] ^ 0x80);
    const std::string digest = sha256_hex(s().archive);

    const struct {
        const char* name;
        std::string archive;
        std::string manifest;
        std::string error;  // empty: reaches the apply step
        // Separates a refusal made from the signature text alone from one that needed the
        // archive's bytes; the error text can be the same for both.
        bool downloaded;    // whether the archive was asked for at all
    } cases[] = {
        {"all three checks pass", s().archive, manifest_json("0.1.112", url, digest, b64(s().for_112)), "", true},
        {"one byte short", s().archive.substr(0, kPublishedFloor - 1),
         manifest_json("0.1.112", url, sha256_hex(s().archive.substr(0, kPublishedFloor - 1)), b64(s().for_112)),
         kTooSmall, true},
        {"digest does not match", flipped, manifest_json("0.1.112", url, digest, b64(s().for_112)), kMismatch, true},
        {"digest of the tampered archive, signature of the real one", flipped,
         manifest_json("0.1.112", url, sha256_hex(flipped), b64(s().for_112)), kRefused, true},
        // What the signature text alone shows is refused before the download.
        {"signed by another key", s().archive, manifest_json("0.1.112", url, digest, b64(s().by_other)), kRefused,
         false},
        {"legacy signature", s().archive, manifest_json("0.1.112", url, digest, b64(s().legacy)), kRefused, false},
        {"an older signed archive offered as a newer version", s().archive,
         manifest_json("0.1.113", url, digest, b64(s().for_112)),
         "서명 버전 불일치 — 설치를 거부합니다. (서명 0.1.112, 매니페스트 0.1.113)", false},
        {"the comment names no version", s().archive, manifest_json("0.1.112", url, digest, b64(s().minisig)),
         "서명에 버전 없음 — 설치를 거부합니다.", false},
        {"signed for another archive name", s().archive,
         manifest_json("0.1.112", url + "?v=2", digest, b64(s().no_file)),
         "서명 파일 불일치 — 설치를 거부합니다. (서명 -, 매니페스트 TARNIK-0.1.112.tar.gz)", false},
    };
    for (const auto& c : cases) {
        host.publish({c.manifest, c.archive});
        const int asked_before = host.archive_requests();
        int applied = 0;
        std::string handed_over;
        ScratchDir tmp;
        const fs::path archive_path = archive_file_path(tmp.path(), 5);
        auto r = install_update_from(host.channel(s().key.public_b64), archive_path, [&](ArchiveFile file) {
            ++applied;
            // Reads through the descriptor that was handed over, so the comparison covers the very
            // bytes an apply step would unpack.
            handed_over = testing::read_archive(file);
            return std::string("apply step reached");
        });
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(host.archive_requests() - asked_before, c.downloaded ? 1 : 0) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(r.error(), "apply step reached") << c.name;
            EXPECT_EQ(applied, 1) << c.name;
            EXPECT_EQ(handed_over, s().archive) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_EQ(applied, 0) << c.name;
            EXPECT_FALSE(fs::exists(archive_path)) << c.name << ": a refused archive is removed at once";
        }
    }
}

TEST_F(Verification, InstallDoesNothingWithoutANewerVersionAndACompleteArtifact) {
    UpdateHost host({});
    const std::string url = host.archive_url();
    const std::string digest = sha256_hex(s().archive);
    // Newer than the running version but with a null signature: an incomplete artifact counts as
    // nothing to install and not as an error.
    Json incomplete = {{"version", "9.0.0"},
                       {testing::kOwnMembers.url, url},
                       {testing::kOwnMembers.sha256, digest},
                       {testing::kOwnMembers.signature, nullptr}};
    // The other two manifests are complete but name the running version and an older one. As text
    // "0.1.9" sorts after "0.1.111"; compared as numbers 9 is below 111. Their signature names no
    // version, so checking it would give an error in place of the expected success.
    for (const std::string& manifest : {incomplete.dump(), manifest_json("0.1.111", url, digest, b64(s().minisig)),
                                        manifest_json("0.1.9", url, digest, b64(s().minisig))}) {
        host.publish({manifest, s().archive});
        bool applied = false;
        ScratchDir tmp;
        auto r =
            install_update_from(host.channel(s().key.public_b64), archive_file_path(tmp.path(), 5), [&](ArchiveFile) {
                applied = true;
                return std::string("unexpected");
            });
        ASSERT_TRUE(r.has_value()) << manifest << ": " << r.error();
        // Success with a null value is how "nothing to install" is told apart from a failure.
        EXPECT_TRUE(r->is_null());
        EXPECT_FALSE(applied);
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing is written when there is nothing to install";
    }
    // Only the manifest and its signature were ever asked for: nothing was downloaded.
    for (const auto& head : host.requests())
        EXPECT_TRUE(head.starts_with("GET /launcher/portable-latest.json?t=") ||
                    head.starts_with("GET /launcher/portable-latest.json.minisig?t="))
            << head;
}

TEST_F(Verification, InstallPassesTheManifestErrorThroughUnchanged) {
    // The page is served with status 200 in place of the manifest, so it is the parser that
    // objects, at the very first character.
    UpdateHost host({"<html>502 Bad Gateway</html>", ""});
    ScratchDir tmp;
    auto r = install_update_from(host.channel(s().key.public_b64), archive_file_path(tmp.path(), 5),
                                 [](ArchiveFile) { return std::string("no"); });
    ASSERT_FALSE(r.has_value());
    // The parser's text arrives without a prefix of its own from the install step.
    EXPECT_EQ(r.error(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace tarnik
