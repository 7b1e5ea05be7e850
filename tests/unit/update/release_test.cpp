#include <gtest/gtest.h>

#include <sstream>

#include "update/update.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The first bytes of an executable of each platform, which is all the release tool looks at.
const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7);
const std::string kMachO = std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8);
#if defined(__APPLE__)
const std::string& kOwnExecutable = kMachO;
#else
const std::string& kOwnExecutable = kElf;
#endif

int make_release(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run(args);
}

std::string trusted_comment(const std::string& minisig) {
    std::istringstream lines(minisig);
    std::string line;
    for (int k = 0; k < 3; ++k) std::getline(lines, line);
    return line;
}

// What the release tool publishes is exactly what the launcher checks, verifies and installs.
TEST(ReleaseTool, PublishesAnUpdateThatTheLauncherFindsVerifiesAndInstalls) {
    ScratchDir scratch;
    const fs::path build = scratch / "build";
    const fs::path built_bundle = build / "TARNIK.app";
    write_file(built_bundle / "Contents" / "MacOS" / "tarnik-launcher", kOwnExecutable + "launcher 0.1.112");
    // Incompressible content, so the archive clears the size floor as a real bundle does.
    write_file(built_bundle / "Contents" / "MacOS" / "halvorin-desk", testing::random_bytes(1'200'000, 3));
    write_file(build / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Debug\nTARNIK_VERSION:STRING=0.1.112\n");
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");  // minisign.key + minisign.pub

    const fs::path site = scratch / "site";
    LoopbackServer host([&](const std::string& target) {
        const fs::path file = site / target.substr(1, target.find('?') - 1);
        if (!fs::is_regular_file(file)) return testing::reply(404, "<html>not found</html>", "text/html");
        return testing::reply(200, read_file(file));
    });
    ASSERT_EQ(make_release({"--bundle", built_bundle.string(), "--key", key.secret.string(), "--base-url",
                            host.url("/launcher/"), "--out", site.string()}),
              0);

    auto manifest = parse_manifest(read_file(site / "launcher" / "portable-latest.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version, "0.1.112");
    const auto artifact = platform_artifact(*manifest);
    ASSERT_TRUE(artifact);
#if defined(__APPLE__)
    const std::string archive_name = "TARNIK-0.1.112.tar.gz";
#else
    const std::string archive_name = "TARNIK-0.1.112-linux.tar.gz";
#endif
    EXPECT_EQ(artifact->url, host.url("/launcher/" + archive_name));
    EXPECT_EQ(artifact->sha256, sha256_hex(read_file(site / "launcher" / archive_name)));
    EXPECT_EQ(trusted_comment(read_file(site / "launcher" / (archive_name + ".minisig"))),
              "trusted comment: version:0.1.112 file:" + archive_name);

    UpdateChannel channel;
    channel.manifest_url = host.url("/launcher/portable-latest.json");
    channel.running_version = "0.1.111";
    channel.public_key = key.public_b64;
    auto available = check_update_from(channel);
    ASSERT_TRUE(available.has_value()) << available.error();
    EXPECT_EQ(*available, "0.1.112");

    // The running launcher: an installed bundle of the older version.
    const fs::path running = scratch / "Applications" / "TARNIK.app";
    write_file(running / "Contents" / "MacOS" / "tarnik-launcher", "launcher 0.1.111");
    fs::create_directories(scratch / "tmp");
    std::vector<std::string> calls;
    ApplyEnvironment env{
        .executable = (running / "Contents" / "MacOS" / "tarnik-launcher").string(),
        .temp_dir = scratch / "tmp",
        .pid = 77,
        .release_instance_guard = [&] { calls.push_back("release guard"); },
        .relaunch = [&](const fs::path& b) {
            calls.push_back("relaunch " + b.string());
            return Status{};
        },
        .exit_now = [&] { calls.push_back("exit"); },
    };
    auto installed = install_update_from(channel, archive_file_path(env.temp_dir, env.pid), [&](ArchiveFile archive) {
        auto r = apply_update_in(std::move(archive), env);
        return r ? std::string("installed") : r.error();
    });
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "installed");
    EXPECT_EQ(read_file(running / "Contents" / "MacOS" / "tarnik-launcher"), kOwnExecutable + "launcher 0.1.112");
    EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "relaunch " + running.string(), "exit"}));

    // Signed with the development key, so a launcher trusting another key refuses it.
    channel.public_key = testing::MinisignKey::make(scratch / "keys", "other").public_b64;
    auto refused = install_update_from(channel, archive_file_path(env.temp_dir, env.pid),
                                       [](ArchiveFile) { return std::string("must not be reached"); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다.");
}

// One manifest serves both platforms: publishing one platform's bundle writes its own three
// members and keeps the other platform's.
TEST(ReleaseTool, WritesTheMembersOfTheBundlesPlatformAndKeepsTheOtherPlatforms) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    const fs::path site = scratch / "site";
    const fs::path manifest_file = site / "launcher" / "portable-latest.json";
    const struct {
        const char* name;
        std::string executable;
        std::vector<std::string> extra;
        const char* member;  // the members written; nullptr: the tool refuses
        const char* other;
        const char* archive;
    } cases[] = {
        {"ELF", kElf, {}, "linux", "mac", "TARNIK-0.1.112-linux.tar.gz"},
        {"Mach-O", kMachO, {}, "mac", "linux", "TARNIK-0.1.112.tar.gz"},
        {"neither, platform given", "#!/bin/sh\n", {"--platform", "linux"}, "linux", "mac", "TARNIK-0.1.112-linux.tar.gz"},
        {"neither", "#!/bin/sh\n", {}, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path bundle = scratch / c.name / "TARNIK.app";
        write_file(bundle / "Contents" / "MacOS" / "tarnik-launcher", c.executable + "launcher");
        const std::string earlier = Json{{"version", "0.1.112"},
                                         {"mac", "https://mac/a"}, {"macSha256", "mac-digest"}, {"macSignature", "mac-sig"},
                                         {"linux", "https://linux/a"}, {"linuxSha256", "linux-digest"},
                                         {"linuxSignature", "linux-sig"}}.dump();
        write_file(manifest_file, earlier);
        std::vector<std::string> args = {"--bundle", bundle.string(), "--key", key.secret.string(), "--base-url",
                                         "https://updates.example/launcher/", "--out", site.string(), "--version",
                                         "0.1.112"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const int rc = make_release(args);
        if (c.member == nullptr) {
            EXPECT_NE(rc, 0) << c.name;
            EXPECT_EQ(read_file(manifest_file), earlier) << c.name << ": the manifest stays as it was";
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        const Json written = Json::parse(read_file(manifest_file));
        const std::string m = c.member, o = c.other;
        EXPECT_EQ(written.at(m), "https://updates.example/launcher/" + std::string(c.archive)) << c.name;
        EXPECT_EQ(written.at(m + "Sha256"), sha256_hex(read_file(site / "launcher" / c.archive))) << c.name;
        EXPECT_NE(written.at(m + "Signature"), m + "-sig") << c.name;
        EXPECT_EQ(written.at(o), "https://" + o + "/a") << c.name;
        EXPECT_EQ(written.at(o + "Sha256"), o + "-digest") << c.name;
        EXPECT_EQ(written.at(o + "Signature"), o + "-sig") << c.name;
        EXPECT_EQ(written.at("version"), "0.1.112") << c.name;
    }
}

}  // namespace
}  // namespace tarnik
