// Swapping the bundles: by one exchange where the file system has it, by two renames elsewhere,
// and what a launcher killed at any step leaves behind.
#include <gtest/gtest.h>

#include "bundle_fixtures.hpp"
#include "update/update.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchBundle;
using testing::ScratchDir;
using testing::write_file;

// Whether the file system under `dir` exchanges two directories in one step.
bool exchange_supported(const fs::path& dir) {
    write_file(dir / "probe-a" / "a", "a");
    write_file(dir / "probe-b" / "b", "b");
    const bool ok = exchange_entries(dir / "probe-a", dir / "probe-b") == 0;
    fs::remove_all(dir / "probe-a");
    fs::remove_all(dir / "probe-b");
    return ok;
}

TEST(ExchangeEntries, TradesTwoFoldersInOneStepOrSaysWhyNot) {
    ScratchDir scratch;
    if (!exchange_supported(scratch.path())) GTEST_SKIP() << "this file system has no atomic exchange";
    write_file(scratch / "a" / "Contents" / "x", "from a");
    write_file(scratch / "b" / "Contents" / "x", "from b");
    ASSERT_EQ(exchange_entries(scratch / "a", scratch / "b"), 0);
    EXPECT_EQ(read_file(scratch / "a" / "Contents" / "x"), "from b");
    EXPECT_EQ(read_file(scratch / "b" / "Contents" / "x"), "from a");
    // Both names must exist: an exchange never creates or removes one.
    EXPECT_EQ(exchange_entries(scratch / "a", scratch / "missing"), ENOENT);
    EXPECT_EQ(read_file(scratch / "a" / "Contents" / "x"), "from b");
}

// Both ways of swapping end in the same place: the new bundle at the running one's path, and
// nothing else of the update left.
class Swap : public ::testing::TestWithParam<bool> {
protected:
    ScratchDir scratch;
    ScratchBundle b{scratch.path()};
    std::vector<std::string> calls;
    std::vector<std::string> steps;

    void SetUp() override {
        b.install_old();
        if (GetParam() && !exchange_supported(b.apps)) GTEST_SKIP() << "this file system has no atomic exchange";
    }
    ApplyEnvironment env() {
        auto e = b.env(calls);
        if (!GetParam()) e.exchange = nullptr;
        e.before_step = [this](ApplyStep s) { steps.push_back(testing::step_name(s)); };
        return e;
    }
};

TEST_P(Swap, EndsWithTheNewBundleInPlaceAndNothingElseLeft) {
    auto r = apply_update_in(b.new_archive(), env());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=new backup=-");
    EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "relaunch " + b.bundle.string(), "exit"}));
    const std::vector<std::string> swap =
        GetParam() ? std::vector<std::string>{"exchange", "keep_old_as_backup"} : std::vector<std::string>{"move_aside", "move_in"};
    std::vector<std::string> expected = {"write_archive", "clear_extraction", "create_extraction", "unpack",
                                         "find_bundle",   "flush_new_bundle", "clear_backup"};
    expected.insert(expected.end(), swap.begin(), swap.end());
    expected.insert(expected.end(), {"flush_swap", "remove_extraction", "remove_archive", "stop_engine", "relaunch",
                                     "await_proof", "remove_backup"});
    EXPECT_EQ(steps, expected);
}

INSTANTIATE_TEST_SUITE_P(ByExchangeAndByTwoRenames, Swap, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Exchange" : "TwoRenames"; });

// What the exchange answers decides between falling back and failing.
TEST(SwapByExchange, FallsBackToTheRenamesWhereTheExchangeCannotBeDoneAndFailsOtherwiseWithNothingMoved) {
    const struct {
        int err;
        const char* error;  // null: falls back and succeeds
    } cases[] = {
        {EINVAL, nullptr},  // the file system has no exchange (Linux)
        {ENOSYS, nullptr},  // the kernel has no renameat2
        {ENOTSUP, nullptr}, // the volume cannot swap (macOS)
        {EXDEV, nullptr},
        {EACCES, nullptr},  // moving the running bundle to another folder is not permitted; the renames may be
        {EPERM, nullptr},
        {EIO, "번들 교체 실패: Input/output error (os error 5)"},
        {EROFS, "번들 교체 실패: Read-only file system (os error 30)"},
        {EBUSY, "번들 교체 실패: Device or resource busy (os error 16)"},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        ScratchBundle b{scratch.path()};
        b.install_old();
        std::vector<std::string> calls;
        std::vector<std::string> steps;
        auto e = b.env(calls);
        e.exchange = [&](const fs::path&, const fs::path&) { return c.err; };
        e.before_step = [&](ApplyStep s) { steps.push_back(testing::step_name(s)); };
        auto r = apply_update_in(b.new_archive(), e);
        const bool moved = std::find(steps.begin(), steps.end(), "move_aside") != steps.end();
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << c.err << ": " << r.error();
            EXPECT_TRUE(moved) << c.err;
            EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=new backup=-") << c.err;
        } else {
            ASSERT_FALSE(r.has_value()) << c.err;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_FALSE(moved) << c.err;
            EXPECT_EQ(b.disk(), "archive=yes extraction=new bundle=old backup=-") << c.err;
            EXPECT_TRUE(calls.empty()) << c.err;
        }
    }
}

// The launcher is killed (SIGKILL from outside) just before each step; what is on disk then is
// what the user finds at the next start.
struct KilledAt {
    ApplyStep step;
    const char* disk;
};

void expect_kill_table(bool exchange, const std::vector<KilledAt>& table, std::optional<Proof> proof = std::nullopt) {
    for (const auto& row : table) {
        ScratchDir scratch;
        ScratchBundle b{scratch.path()};
        b.install_old();
        const auto run = testing::run_apply_in_child(
            b, b.new_archive(), {.kill_before = row.step, .exchange = exchange, .proof = proof});
        ASSERT_TRUE(run.has_value());
        ASSERT_EQ(run->outcome, "killed") << testing::step_name(row.step);
        ASSERT_EQ(run->steps.back(), testing::step_name(row.step));
        const std::string disk = b.disk();
        EXPECT_EQ(disk, row.disk) << "killed before " << testing::step_name(row.step);
        // A whole launcher is always somewhere the user can start it from.
        const std::string at_bundle = ScratchBundle::version_at(b.bundle);
        const std::string at_backup = ScratchBundle::version_at(b.backup);
        EXPECT_TRUE(at_bundle == "old" || at_bundle == "new" || at_backup == "old") << disk;
        if (exchange) {
            EXPECT_TRUE(at_bundle == "old" || at_bundle == "new") << "killed before " << testing::step_name(row.step);
        }
    }
}

TEST(KilledDuringTheSwap, WithTheExchangeTheRunningBundlesPathAlwaysHoldsAWholeBundle) {
    ScratchDir probe;
    if (!exchange_supported(probe.path())) GTEST_SKIP() << "this file system has no atomic exchange";
    expect_kill_table(true, {
        {ApplyStep::write_archive, "archive=- extraction=- bundle=old backup=-"},
        {ApplyStep::clear_extraction, "archive=yes extraction=- bundle=old backup=-"},
        {ApplyStep::create_extraction, "archive=yes extraction=- bundle=old backup=-"},
        {ApplyStep::unpack, "archive=yes extraction=empty bundle=old backup=-"},
        {ApplyStep::find_bundle, "archive=yes extraction=new bundle=old backup=-"},
        {ApplyStep::flush_new_bundle, "archive=yes extraction=new bundle=old backup=-"},
        {ApplyStep::clear_backup, "archive=yes extraction=new bundle=old backup=-"},
        {ApplyStep::exchange, "archive=yes extraction=new bundle=old backup=-"},
        {ApplyStep::keep_old_as_backup, "archive=yes extraction=old bundle=new backup=-"},
        // The swap is flushed while the old bundle is still kept.
        {ApplyStep::flush_swap, "archive=yes extraction=empty bundle=new backup=old"},
        {ApplyStep::remove_extraction, "archive=yes extraction=empty bundle=new backup=old"},
        {ApplyStep::remove_archive, "archive=yes extraction=- bundle=new backup=old"},
        // The old bundle is kept until the new version has proved itself.
        {ApplyStep::stop_engine, "archive=- extraction=- bundle=new backup=old"},
        {ApplyStep::relaunch, "archive=- extraction=- bundle=new backup=old"},
        {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old"},
        {ApplyStep::remove_backup, "archive=- extraction=- bundle=new backup=old"},
    });
}

TEST(KilledDuringTheSwap, WithTwoRenamesTheOldBundleIsAtTheBackupPathWhileNoneIsInPlace) {
    expect_kill_table(false, {
        {ApplyStep::clear_backup, "archive=yes extraction=new bundle=old backup=-"},
        {ApplyStep::move_aside, "archive=yes extraction=new bundle=old backup=-"},
        // The one moment without a bundle at its path: the user must rename TARNIK.app.old back.
        {ApplyStep::move_in, "archive=yes extraction=new bundle=- backup=old"},
        {ApplyStep::flush_swap, "archive=yes extraction=empty bundle=new backup=old"},
        {ApplyStep::remove_extraction, "archive=yes extraction=empty bundle=new backup=old"},
        {ApplyStep::remove_archive, "archive=yes extraction=- bundle=new backup=old"},
        {ApplyStep::stop_engine, "archive=- extraction=- bundle=new backup=old"},
        {ApplyStep::relaunch, "archive=- extraction=- bundle=new backup=old"},
        {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old"},
        {ApplyStep::remove_backup, "archive=- extraction=- bundle=new backup=old"},
    });
}

// A new version that does not prove itself is swapped back out; the launcher killed at any step of
// that still leaves a whole bundle, old or new, at the running bundle's path (with the exchange),
// or the old one at the backup path for the one moment without (two renames).
TEST(KilledDuringTheRollback, WithTheExchangeTheRunningBundlesPathAlwaysHoldsAWholeBundle) {
    ScratchDir probe;
    if (!exchange_supported(probe.path())) GTEST_SKIP() << "this file system has no atomic exchange";
    expect_kill_table(true,
                      {
                          {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old"},
                          {ApplyStep::restore, "archive=- extraction=- bundle=new backup=old"},
                          {ApplyStep::remove_failed, "archive=- extraction=- bundle=old backup=new"},
                          {ApplyStep::recover, "archive=- extraction=- bundle=old backup=-"},
                      },
                      Proof::silent);
}

TEST(KilledDuringTheRollback, WithTwoRenamesTheOldBundleIsAtTheBackupPathWhileNoneIsInPlace) {
    expect_kill_table(false,
                      {
                          {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old"},
                          {ApplyStep::move_failed_aside, "archive=- extraction=- bundle=new backup=old"},
                          // The failed bundle lies in the extraction folder's place, which the
                          // next update clears.
                          {ApplyStep::move_back, "archive=- extraction=Contents bundle=- backup=old"},
                          {ApplyStep::remove_failed, "archive=- extraction=Contents bundle=old backup=-"},
                          {ApplyStep::recover, "archive=- extraction=- bundle=old backup=-"},
                      },
                      Proof::ended);
}

// Without proof the old bundle is back, the failed one gone, the launcher recovered, and the text
// names both versions; with proof the old one is gone. Whether the new instance ended or stayed
// silent makes no difference to the disk.
TEST(Rollback, EndsWithTheOldBundleBackOrWithTheNewOneProved) {
    ScratchDir probe;
    const bool exchange_here = exchange_supported(probe.path());
    const struct {
        bool exchange;
        Proof proof;
        const char* outcome;
        const char* disk;
        bool recovered;
    } cases[] = {
        {true, Proof::ended, "error: 새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.1.112, 유지 0.1.111)",
         "archive=- extraction=- bundle=old backup=-", true},
        {true, Proof::silent, "error: 새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.1.112, 유지 0.1.111)",
         "archive=- extraction=- bundle=old backup=-", true},
        {false, Proof::silent, "error: 새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.1.112, 유지 0.1.111)",
         "archive=- extraction=- bundle=old backup=-", true},
        {true, Proof::proved, "exited", "archive=- extraction=- bundle=new backup=-", false},
        {false, Proof::proved, "exited", "archive=- extraction=- bundle=new backup=-", false},
    };
    for (const auto& c : cases) {
        if (c.exchange && !exchange_here) continue;
        ScratchDir scratch;
        ScratchBundle b{scratch.path()};
        b.install_old();
        const auto run = testing::run_apply_in_child(b, b.new_archive(), {.exchange = c.exchange, .proof = c.proof});
        ASSERT_TRUE(run.has_value());
        const std::string name = std::string(c.exchange ? "exchange, " : "renames, ") +
                                 (c.proof == Proof::proved ? "proved" : c.proof == Proof::ended ? "ended" : "silent");
        EXPECT_EQ(run->outcome, c.outcome) << name;
        EXPECT_EQ(b.disk(), c.disk) << name;
        EXPECT_EQ(run->recovered, c.recovered) << name;
    }
}

// A launcher killed just after the exchange leaves the old bundle in its extraction folder, named
// by its process id; the next update, in another process, removes it.
TEST(KilledDuringTheSwap, TheOldBundleLeftInAnEndedProcesssExtractionFolderIsRemovedByTheNextUpdate) {
    ScratchDir probe;
    if (!exchange_supported(probe.path())) GTEST_SKIP() << "this file system has no atomic exchange";
    ScratchDir scratch;
    ScratchBundle b{scratch.path()};
    b.install_old();
    const auto killed = testing::run_apply_in_child(
        b, b.new_archive(), {.kill_before = ApplyStep::keep_old_as_backup, .exchange = true, .own_pid = true});
    ASSERT_TRUE(killed.has_value());
    ASSERT_EQ(killed->outcome, "killed");
    const fs::path left = b.apps / (".halvorin-update-" + std::to_string(killed->pid));
    ASSERT_EQ(ScratchBundle::version_at(left / "TARNIK.app"), "old");
    ASSERT_EQ(ScratchBundle::version_at(b.bundle), "new");
    // Folders that are not an ended update's are kept: a running process's (ours), and names this
    // code never makes.
    const fs::path running = b.apps / (".halvorin-update-" + std::to_string(::getpid()));
    const fs::path padded = b.apps / (".halvorin-update-0" + std::to_string(killed->pid));
    const fs::path other = b.apps / ".halvorin-update-notes";
    for (const auto& keep : {running, padded, other}) testing::write_file(keep / "marker", "keep");

    std::vector<std::string> calls;
    auto r = apply_update_in(b.new_archive(), b.env(calls));  // process id 4242
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(left));
    for (const auto& keep : {running, padded, other}) EXPECT_TRUE(fs::exists(keep / "marker")) << keep;
    EXPECT_EQ(ScratchBundle::version_at(b.bundle), "new");
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=new backup=-");
}

}  // namespace
}  // namespace tarnik
