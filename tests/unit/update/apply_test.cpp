#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "test_only.hpp"
#include "update/apply.hpp"
#include "update/archive_listing.hpp"
#include "update/code_signature.hpp"
#include "update/startable.hpp"
#include "update/state_file.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr long kPid = 4242;

// The names entries of `dir` are listed in, in the file system's order.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Runs `work` where file permissions hold. Root ignores them, so as root the work runs in a child
// process that has become "nobody" (the tree is handed to it first). Nothing when that cannot be
// arranged.
std::optional<Status> as_unprivileged(const fs::path& tree, const std::function<Status()>& work) {
    if (::geteuid() != 0) return work();
    const passwd* pw = ::getpwnam("nobody");
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    ::lchown(tree.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), uid, gid);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const Status r = work();
        const std::string out = r ? "ok" : "error:" + r.error();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (out == "ok") return Status{};
    return Status(fail(out.substr(6)));
}

// A running bundle at <scratch>/Applications/TARNIK.app and a temporary folder, with the relaunch
// and the exit replaced by recorders.
class ApplyUpdate : public ::testing::Test {
protected:
    ScratchDir scratch;
    fs::path apps = scratch / "Applications";
    fs::path bundle = apps / "TARNIK.app";
    fs::path exe = bundle / "Contents" / "MacOS" / "tarnik-launcher";
    fs::path tmp = scratch / "tmp";
    fs::path archive_file = tmp / "halvorin-update-4242.tar.gz";
    fs::path extract_dir = apps / ".halvorin-update-4242";
    fs::path backup = apps / "TARNIK.app.old";
    std::vector<std::string> calls;
    int archives = 0;

    void SetUp() override {
        write_file(exe, "old launcher");
        write_file(bundle / "Contents" / "Resources" / "old-only", "x");
        fs::create_directories(tmp);
    }

    // A .tar.gz of the files given (path inside the archive -> content).
    std::string archive_of(const std::vector<std::pair<std::string, std::string>>& files,
                           const std::function<void(const fs::path&)>& adjust = {}) {
        const fs::path stage = scratch / ("stage-" + std::to_string(++archives));
        std::set<std::string> top;
        for (const auto& [path, content] : files) {
            write_file(stage / path, content);
            top.insert(path.substr(0, path.find('/')));
        }
        if (adjust) adjust(stage);
        return testing::tar_gz(stage, {top.begin(), top.end()},
                               scratch / ("stage-" + std::to_string(archives) + ".tar.gz"));
    }

    std::string new_bundle_archive(const std::string& name = "TARNIK.app") {
        return archive_of(
            {{name + "/Contents/MacOS/tarnik-launcher", "new launcher"}, {name + "/Contents/Resources/new-only", "y"}});
    }

    ApplyEnvironment env(const fs::path& executable) {
        return ApplyEnvironment{
            .executable = executable.string(),
            .temp_dir = tmp,
            .pid = kPid,
            .release_instance_guard = [this] { calls.push_back("release guard"); },
            .relaunch =
                [this](const fs::path& b) {
                    calls.push_back("relaunch " + b.string());
                    return Status{};
                },
            .exit_now = [this] { calls.push_back("exit"); },
        };
    }
    ApplyEnvironment env() { return env(exe); }
};

TEST_F(ApplyUpdate, SwapsInTheNewBundleCleansUpThenReleasesTheGuardRelaunchesAndExits) {
    // The bundle's name inside the archive does not matter; it takes the running bundle's place.
    auto r = apply_update_in(new_bundle_archive("TARNIK 0.1.112.app"), env());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(exe), "new launcher");
    EXPECT_TRUE(fs::exists(bundle / "Contents" / "Resources" / "new-only"));
    EXPECT_FALSE(fs::exists(bundle / "Contents" / "Resources" / "old-only"));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(extract_dir));
    EXPECT_FALSE(fs::exists(archive_file));
    EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "relaunch " + bundle.string(), "exit"}));
    EXPECT_EQ(listing(apps), std::vector<std::string>{"TARNIK.app"});
}

TEST_F(ApplyUpdate, ClearsLeftoversOfAnEarlierAttemptAndNeverWritesThroughALink) {
    write_file(backup / "Contents" / "stale", "earlier backup");
    write_file(extract_dir / "Stale.app" / "marker", "earlier extraction");
    const fs::path victim = scratch / "victim";
    write_file(victim, "not yours");
    fs::create_symlink(victim, archive_file);

    auto r = apply_update_in(new_bundle_archive(), env());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(exe), "new launcher");  // not the stale extraction's bundle
    EXPECT_EQ(read_file(victim), "not yours");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(extract_dir));
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive_file)));
}

// The folder beside the bundle may be writable by others: only a directory of our own, left by an
// update whose process has ended, is removed, and a link is never followed.
TEST_F(ApplyUpdate, RemovesOnlyLeftoverFoldersOwnedByThisUserAndNeverFollowsALink) {
    // A process id that is free: a child that has ended and been reaped.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const auto leftover = [&](long pid) { return apps / (".halvorin-update-" + std::to_string(pid)); };
    // Five ended updates' names, each holding something else.
    const fs::path ours = leftover(dead);
    write_file(ours / "TARNIK.app" / "marker", "old bundle");
    const fs::path elsewhere = scratch / "elsewhere";
    write_file(elsewhere / "precious", "keep");
    const fs::path link = leftover(dead + 100000);
    fs::create_symlink(elsewhere, link);
    const fs::path file = leftover(dead + 100001);
    write_file(file, "a file, not a folder");
    const fs::path inside_link = leftover(dead + 100002);
    write_file(inside_link / "marker", "x");
    fs::create_directory_symlink(elsewhere, inside_link / "through");
    const fs::path foreign = leftover(dead + 100003);
    write_file(foreign / "marker", "another user's");
    const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;

    auto r = apply_update_in(new_bundle_archive(), env());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_FALSE(fs::exists(inside_link)) << "our own folder goes, with the link inside it";
    EXPECT_EQ(read_file(elsewhere / "precious"), "keep") << "nothing was removed through a link";
    EXPECT_TRUE(fs::is_symlink(link)) << "a link at such a name is not ours to remove";
    EXPECT_EQ(read_file(file), "a file, not a folder");
    if (can_chown) {
        EXPECT_EQ(read_file(foreign / "marker"), "another user's");
    }
}

// A damaged archive is refused by its listing before anything is unpacked, and the install's
// files go at once: an archive kept after a failure would keep the disk full.
TEST_F(ApplyUpdate, WritesTheArchiveAsAFreshOwnerOnlyFileAndRemovesItWhenItsListingIsRefused) {
    const fs::path victim = scratch / "victim";
    write_file(victim, "not yours");
    fs::create_symlink(victim, archive_file);
    const std::string garbage = testing::random_bytes(4096);

    auto e = env();
    auto r = apply_update_in(garbage, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kListingDamaged);
    EXPECT_EQ(read_file(victim), "not yours");
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive_file)));
    EXPECT_FALSE(fs::exists(extract_dir));
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(calls.empty());

    // What is written is a file of its own, for this user only.
    std::optional<unsigned> mode;
    e.before_step = [&](ApplyStep step) {
        struct stat st {};
        if (step == ApplyStep::record_install && ::lstat(archive_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 07777;
    };
    ASSERT_TRUE(apply_update_in(new_bundle_archive(), e));
    EXPECT_EQ(mode, 0600u);
}

// In a shared temporary folder someone may put another file at the archive's name between the
// write and the unpacking; tar reads the bytes that were checked, through the open file.
TEST_F(ApplyUpdate, TarUnpacksTheWrittenBytesEvenWhenTheArchiveNameIsPointedElsewhere) {
    const std::string planted = archive_of({{"TARNIK.app/Contents/MacOS/tarnik-launcher", "planted launcher"}});
    auto e = env();
    e.before_step = [&](ApplyStep step) {
        if (step != ApplyStep::unpack) return;
        fs::remove(archive_file);
        write_file(archive_file, planted);
    };
    auto r = apply_update_in(new_bundle_archive(), e);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(exe), "new launcher");
}

TEST_F(ApplyUpdate, RefusesALocationThatIsNotAnAppBundleBeforeWritingAnything) {
    write_file(scratch / "bin" / "a" / "b" / "tarnik-launcher", "bare");
    const struct {
        fs::path executable;
        const char* error;
    } cases[] = {
        {"/tarnik-launcher", "앱 번들 경로 해석 실패"},
        {"/a/tarnik-launcher", "앱 번들 경로 해석 실패"},
        {"/a/b/tarnik-launcher", "portable .app 번들이 아님 — mac 자동업데이트 중단."},  // the root is no bundle
        {scratch / "bin" / "a" / "b" / "tarnik-launcher", "portable .app 번들이 아님 — mac 자동업데이트 중단."},
        {apps / "TARNIK.APP" / "Contents" / "MacOS" / "x", "portable .app 번들이 아님 — mac 자동업데이트 중단."},
        {apps / ".app" / "Contents" / "MacOS" / "x", "portable .app 번들이 아님 — mac 자동업데이트 중단."},
    };
    for (const auto& c : cases) {
        auto r = apply_update_in(new_bundle_archive(), env(c.executable));
        ASSERT_FALSE(r.has_value()) << c.executable;
        EXPECT_EQ(r.error(), c.error) << c.executable;
    }
    EXPECT_TRUE(listing(tmp).empty());
    EXPECT_EQ(listing(apps), std::vector<std::string>{"TARNIK.app"});
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_TRUE(calls.empty());
}

// Only one bundle at the archive's top holding everything else is unpacked; a bundle one folder
// deeper, or two bundles side by side, are refused before anything is unpacked, and nothing of
// the install stays.
TEST_F(ApplyUpdate, AnArchiveWithoutExactlyOneBundleAtItsTopIsRefusedAndLeavesNothing) {
    const std::vector<std::pair<std::string, std::string>> deeper = {
        {"release/TARNIK.app/Contents/MacOS/tarnik-launcher", "new launcher"}};
    const std::vector<std::pair<std::string, std::string>> two = {{"A.app/Contents/MacOS/tarnik-launcher", "from A"},
                                                                  {"B.app/Contents/MacOS/tarnik-launcher", "from B"}};
    for (const auto& files : {deeper, two}) {
        auto r = apply_update_in(archive_of(files), env());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text.starts_with(kListingOutsideBundle)) << r.error();
        EXPECT_FALSE(fs::exists(archive_file));
        EXPECT_FALSE(fs::exists(extract_dir));
        EXPECT_EQ(read_file(exe), "old launcher");
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_TRUE(calls.empty());
    }
}

// Root unpacks owners and modes as the archive says unless told otherwise: a set-uid file must not
// come out of an archive even when the listing is not looked at.
TEST_F(ApplyUpdate, TarNeverTakesOwnersOrSetIdBitsFromTheArchive) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can be given another owner";
    const std::string archive =
        archive_of({{"TARNIK.app/Contents/MacOS/tarnik-launcher", "new launcher"},
                    {"TARNIK.app/Contents/Resources/new-only", "y"}},
                   [](const fs::path& stage) {
                       ::chown((stage / "TARNIK.app" / "Contents" / "Resources" / "new-only").c_str(), 65534, 65534);
                   });
    auto r = apply_update_in(archive, env());
    ASSERT_TRUE(r.has_value()) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat((bundle / "Contents" / "Resources" / "new-only").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the archive's owner is not taken over";
}

// One install of a folder's bundles at a time: a second launcher of the same bundle (the user
// logged in twice) declines while the first still needs its backup.
TEST_F(ApplyUpdate, ASecondInstallOfTheSameBundleDeclinesWhileTheFirstHoldsItsLock) {
    auto held = take_install_lock(apps);
    ASSERT_TRUE(held.has_value()) << held.error();
    write_file(backup / "Contents" / "MacOS" / "tarnik-launcher", "the first install's backup");
    auto r = apply_update_in(new_bundle_archive(), env());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kInstallBusy);
    EXPECT_EQ(read_file(backup / "Contents" / "MacOS" / "tarnik-launcher"), "the first install's backup");
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_FALSE(fs::exists(archive_file));
    EXPECT_TRUE(calls.empty());
    held->reset();
    fs::remove_all(backup);
    EXPECT_TRUE(apply_update_in(new_bundle_archive(), env()).has_value()) << "once the first has ended";
}

// A release that cannot start here is never swapped in, and is remembered so that unattended
// installs do not try it again after a restart.
TEST_F(ApplyUpdate, ANewBundleThatCannotStartHereIsRefusedBeforeTheSwapAndRemembered) {
    const StateFile state(scratch / "state");
    auto e = env();
    e.state = &state;
    e.new_version = "0.1.112";
    std::string seen;
    e.check_starts = [&](const fs::path& candidate) -> Status {
        seen = read_file(candidate / "Contents" / "MacOS" / "tarnik-launcher");
        return fail(std::string(kNeedsMissingLibrary) + "libwebkit2gtk-4.1.so.0");
    };
    auto r = apply_update_in(new_bundle_archive(), e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(kNeedsMissingLibrary) + "libwebkit2gtk-4.1.so.0");
    EXPECT_EQ(seen, "new launcher");
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_FALSE(fs::exists(extract_dir));
    EXPECT_FALSE(fs::exists(archive_file));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(state.failed("0.1.112"));
    EXPECT_FALSE(state.load().install.has_value());
}

// The signer check sees the unpacked bundle before the swap; its refusal keeps the running bundle.
TEST_F(ApplyUpdate, ASignerCheckSeesTheUnpackedBundleBeforeTheSwapAndItsRefusalKeepsTheRunningOne) {
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");  // refused first: the running bundle is the old one
        auto e = env();
        std::string seen;
        e.check_signer = [&](const fs::path& candidate) -> Status {
            seen = read_file(candidate / "Contents" / "MacOS" / "tarnik-launcher") + " while running " + read_file(exe);
            if (accepted) return {};
            return std::unexpected(std::string(kNewBundleSignerDiffers));
        };
        auto r = apply_update_in(new_bundle_archive(), e);
        EXPECT_EQ(seen, "new launcher while running old launcher");
        if (accepted) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(read_file(exe), "new launcher");
            EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "relaunch " + bundle.string(), "exit"}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "새 번들 서명 불일치 — 실행 중인 앱과 서명자가 달라 설치를 거부합니다.");
            EXPECT_EQ(read_file(exe), "old launcher");
            EXPECT_FALSE(fs::exists(backup));
            EXPECT_TRUE(calls.empty());
        }
    }
}

// Where bundles carry no code signature, the signer check accepts whatever was unpacked.
TEST(SignerCheck, AcceptsAnyBundleWhereTheSystemSignsNoBundles) {
#if defined(__APPLE__)
    GTEST_SKIP() << "on macOS the check asks the Security framework about the running launcher";
#else
    EXPECT_TRUE(new_bundle_keeps_running_signer("/nonexistent/TARNIK.app").has_value());
#endif
}

TEST_F(ApplyUpdate, AnUnwritableBundleFolderFailsCreatingTheExtractionFolderAndTouchesNothing) {
    const std::string archive = new_bundle_archive();
    fs::permissions(apps, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto r = as_unprivileged(scratch.path(), [&] { return apply_update_in(archive, env()); });
    if (!r) GTEST_SKIP() << "running as root and cannot become an unprivileged user to make a folder unwritable";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), "Permission denied (os error 13)");
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_FALSE(fs::exists(archive_file));
    EXPECT_FALSE(fs::exists(extract_dir));
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ApplyUpdate, WhenTheNewBundleCannotBeMovedInTheRunningOneIsPutBack) {
    // A directory without write permission cannot be moved to another folder (its ".." entry
    // would have to change), so the second rename fails after the first succeeded.
    const std::string archive =
        archive_of({{"TARNIK.app/Contents/MacOS/tarnik-launcher", "new launcher"}}, [](const fs::path& stage) {
            fs::permissions(stage / "TARNIK.app",
                            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        });
    const auto r = as_unprivileged(scratch.path(), [&] { return apply_update_in(archive, env()); });
    if (!r)
        GTEST_SKIP() << "running as root and cannot become an unprivileged user, for whom a folder's permissions hold";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), "번들 교체 실패: Permission denied (os error 13)");
    EXPECT_EQ(read_file(exe), "old launcher");  // rolled back
    EXPECT_FALSE(fs::exists(backup));
    // The new bundle cannot be moved, but it can be removed: nothing of the install stays.
    EXPECT_FALSE(fs::exists(extract_dir));
    EXPECT_FALSE(fs::exists(archive_file));
}

// A release without a launcher to start is rolled back like one that cannot start: the user is
// told which version was kept, not the system's words for a missing file.
TEST_F(ApplyUpdate, AFailedRelaunchPutsTheOldBundleBackAndIsReportedAsARollback) {
    auto e = env();
    e.relaunch = [](const fs::path&) -> Status { return fail("No such file or directory (os error 2)"); };
    e.recover = [this] { calls.push_back("recover"); };
    e.new_version = "0.1.112";
    e.running_version = "0.1.111";
    auto r = apply_update_in(new_bundle_archive(), e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), rolled_back_text("0.1.112", "0.1.111"));
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_EQ(listing(apps), std::vector<std::string>{"TARNIK.app"});
    EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "recover"}));
}

#if !defined(__APPLE__)
TEST(StartBundle, StartsTheBundlesOwnExecutableInASessionOfItsOwn) {
    ScratchDir scratch;
    const fs::path bundle = scratch / "TARNIK.app";
    const fs::path program = bundle / "Contents" / "MacOS" / "tarnik-launcher";
    const fs::path report = scratch / "started";
    // Writes its process id and its session id (fields 1 and 6 of /proc/<pid>/stat).
    write_file(program, "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$1 $6\" > '" + report.string() +
                            ".part'\nmv '" + report.string() + ".part' '" + report.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_TRUE(start_bundle(bundle, "/elsewhere/Contents/MacOS/tarnik-launcher"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(report));
    std::istringstream in(read_file(report));
    long pid = 0, sid = 0;
    in >> pid >> sid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, sid) << "the new launcher must lead its own session";
    EXPECT_NE(sid, ::getsid(0));
}
#endif

}  // namespace
}  // namespace tarnik
