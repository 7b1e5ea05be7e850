#include <gtest/gtest.h>

#include "update/update.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// What the release tool publishes is exactly what the launcher checks, verifies and installs.
TEST(ReleaseTool, PublishesAnUpdateThatTheLauncherFindsVerifiesAndInstalls) {
    ScratchDir scratch;
    const fs::path build = scratch / "build";
    const fs::path built_bundle = build / "TARNIK.app";
    write_file(built_bundle / "Contents" / "MacOS" / "tarnik-launcher", "launcher 0.1.112");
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
    ASSERT_EQ(testing::run({"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh", "--bundle", built_bundle.string(),
                            "--key", key.secret.string(), "--base-url", host.url("/launcher/"), "--out", site.string()}),
              0);

    auto manifest = parse_manifest(read_file(site / "launcher" / "portable-latest.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version, "0.1.112");
    EXPECT_EQ(manifest->mac, host.url("/launcher/TARNIK-0.1.112.tar.gz"));
    EXPECT_EQ(manifest->mac_sha256, sha256_hex(read_file(site / "launcher" / "TARNIK-0.1.112.tar.gz")));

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
    auto installed = install_update_from(channel, [&](ArchiveBytes archive) {
        auto r = apply_update_in(std::move(archive), env);
        return r ? std::string("installed") : r.error();
    });
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "installed");
    EXPECT_EQ(read_file(running / "Contents" / "MacOS" / "tarnik-launcher"), "launcher 0.1.112");
    EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "relaunch " + running.string(), "exit"}));

    // Signed with the development key, so a launcher trusting another key refuses it.
    channel.public_key = testing::MinisignKey::make(scratch / "keys", "other").public_b64;
    auto refused = install_update_from(channel, [](ArchiveBytes) { return std::string("must not be reached"); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다.");
}

}  // namespace
}  // namespace tarnik
