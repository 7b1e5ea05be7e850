// What is judged before an update downloads anything: the place of the running bundle, and which
// versions an unattended install no longer tries.
#include <gtest/gtest.h>

#include "signed_channel.hpp"
#include "test_only.hpp"
#include "update/backoff.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/place.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;

TEST(BundlePlace, IsJudgedFromWhatTheFileSystemSaysWithTheRemedyThatHelpsFirst) {
    const fs::path apps_bundle = "/Applications/TARNIK.app";
    const fs::path translocated =
        "/private/var/folders/x7/b2q9k1cd5v3_0m1/T/AppTranslocation/0F1C3E2A-7B44-4F3B-9E8C-1D2A3B4C5D6E/d/TARNIK.app";
    // The facts are given by position: the bundle, whether its folder can be written, whether the
    // volume is read-only, whether bundle and folder share a file system, and the mount point.
    // Three of them are plain bools, so reordering the members of PlaceFacts would change these
    // rows without a compile error.
    const struct {
        const char* name;
        PlaceFacts facts;
        std::string_view error;  // empty: can be replaced
    } cases[] = {
        {"a writable folder on one file system", {apps_bundle}, ""},
        {"a folder this user may not write", {apps_bundle, false}, kPlaceNotWritable},
        {"a read-only volume", {apps_bundle, true, true, true, "/"}, kPlaceReadOnly},
        {"bundle and folder on two file systems", {apps_bundle, true, false, false}, kPlaceOtherFileSystem},
        {"a read-only disk image",
         {"/Volumes/TARNIK/TARNIK.app", true, true, true, "/Volumes/TARNIK"},
         kPlaceDiskImage},
        {"a writable volume under /Volumes is no disk image",
         {"/Volumes/Work/TARNIK.app", true, false, true, "/Volumes/Work"},
         ""},
        // Translocated apps also run read-only; moving the app is the remedy, so that is named.
        {"App Translocation",
         {translocated, true, true, true,
          "/private/var/folders/x7/b2q9k1cd5v3_0m1/T/AppTranslocation/0F1C3E2A-7B44-4F3B-9E8C-1D2A3B4C5D6E"},
         kPlaceTranslocated},
    };
    // The expected text also fixes the precedence. The disk image and translocation rows are
    // read-only as well, yet must name their own remedy instead of kPlaceReadOnly.
    for (const auto& c : cases) {
        const Status r = judge_place(c.facts);
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
        else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(BundlePlace, TranslocationIsAPathRule) {
    // Both conditions are needed: the path lies under /var/folders, with or without /private, and
    // one complete component is AppTranslocation. The last two rows each break one of them.
    const std::pair<const char*, bool> cases[] = {
        {"/private/var/folders/x7/abc/T/AppTranslocation/UUID/d/TARNIK.app", true},
        {"/var/folders/x7/abc/T/AppTranslocation/UUID/d/TARNIK.app", true},
        {"/Applications/TARNIK.app", false},
        {"/Users/kim/Downloads/TARNIK.app", false},
        {"/Users/kim/AppTranslocation/TARNIK.app", false},                      // a folder of that name elsewhere
        {"/private/var/folders/x7/abc/T/AppTranslocationX/TARNIK.app", false},  // a whole component only
    };
    for (const auto& [path, translocated] : cases) EXPECT_EQ(is_translocated_path(path), translocated) << path;
}

// Nothing is created in the scratch folder, so the refusal comes from a path at which no bundle
// exists.
TEST(BundlePlace, ALauncherOutsideABundleIsRefusedWithTheBundleTexts) {
    testing::ScratchDir dir;
    EXPECT_EQ(check_bundle_place(dir.path() / "bin" / "x" / "y" / "tarnik-launcher").error(),
              "portable .app 번들이 아님 — mac 자동업데이트 중단.");
    // A launcher lies at NAME.app/Contents/MacOS/tarnik-launcher. This relative path has too few
    // parents to lead to a bundle, hence the other text.
    EXPECT_EQ(check_bundle_place("MacOS/tarnik-launcher").error(), "앱 번들 경로 해석 실패");
}

TEST(UpdateBackoff, RemembersFailedVersionsOneByOne) {
    UpdateBackoff backoff;
    EXPECT_TRUE(backoff.allows("0.1.112"));
    // The surrounding white space is dropped before the version is remembered, so the plain
    // "0.1.112" asked for next is refused.
    backoff.failed(" 0.1.112\n");
    EXPECT_FALSE(backoff.allows("0.1.112"));
    EXPECT_TRUE(backoff.allows("0.1.113"));
}

// An unattended install that failed for a version does not try it again (no second manifest-to-
// archive round), a press on the pill still does, and a newer version is tried.
TEST(UpdateBackoff, KeepsUnattendedInstallsFromRetryingAFailedVersion) {
    // Guards `version`, which the test changes between two installs while the server's handler
    // reads it.
    std::mutex mutex;
    std::string version = "0.1.112";
    int archive_requests = 0;
    testing::LoopbackServer server(testing::signed_manifests(testing::channel_key(), [&](const std::string& target) {
        std::lock_guard lock(mutex);
        // The manifest is requested with a changing `t` query, so the handler matches the
        // beginning of the target and not the whole of it.
        if (target.starts_with("/launcher/portable-latest.json?t=")) {
            Json m = {{"version", version},
                      {testing::kOwnMembers.url, "http://127.0.0.1:1/launcher/TARNIK.tar.gz"},
                      {testing::kOwnMembers.sha256, std::string(64, '0')},
                      {testing::kOwnMembers.signature, "c2ln"}};
            return testing::reply(200, m.dump());
        }
        ++archive_requests;
        return testing::reply(404, "no");
    }));
    UpdateChannel channel;
    channel.manifest_url = server.url("/launcher/portable-latest.json");
    channel.public_key = testing::channel_key().public_b64;
    // Older than both versions offered below, so each of them counts as an update.
    channel.running_version = "0.1.111";
    UpdateBackoff backoff;
    testing::ScratchDir tmp;
    int place_checks = 0;
    const auto install = [&](bool unattended) {
        InstallGuards guards{.check_place =
                                 [&] {
                                     // The place check counts its calls and then fails. The count
                                     // therefore shows whether an attempt got past the backoff.
                                     ++place_checks;
                                     return Status(fail(std::string(kPlaceReadOnly)));
                                 },
                             .backoff = &backoff,
                             .unattended = unattended};
        return install_update_from(
            channel, archive_file_path(tmp.path(), 5), [](ArchiveFile) { return std::string("not reached"); }, nullptr,
            guards);
    };
    // The first unattended attempt fails at the place check, and the backoff remembers 0.1.112.
    // The second one stops before that check, so the count stays at 1.
    EXPECT_EQ(install(true).error(), kPlaceReadOnly);
    EXPECT_EQ(install(true).error(), kNotRetried);
    EXPECT_EQ(place_checks, 1);
    // With `unattended` false the remembered failure is not consulted: the place is checked again,
    // which makes 2.
    EXPECT_EQ(install(false).error(), kPlaceReadOnly) << "a press on the pill still tries";
    EXPECT_EQ(place_checks, 2);
    {
        std::lock_guard lock(mutex);
        version = "0.1.113";
    }
    // 0.1.113 has no failure on record, so even an unattended install gets as far as the place
    // check, the third one.
    EXPECT_EQ(install(true).error(), kPlaceReadOnly) << "another version is tried";
    EXPECT_EQ(place_checks, 3);
    EXPECT_EQ(archive_requests, 0) << "a place that cannot take the bundle costs no download";
}

}  // namespace
}  // namespace tarnik
