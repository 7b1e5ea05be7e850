// Swapping the bundles: by one exchange where the file system has it, by two renames elsewhere,
// and what a launcher killed at any step leaves behind.
#include <gtest/gtest.h>

#include "bundle_fixtures.hpp"
#include "ports/handover.hpp"
#include "test_only.hpp"
#include "update/apply.hpp"
#include "update/state_file.hpp"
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
    const std::vector<std::string> swap = GetParam() ? std::vector<std::string>{"exchange", "keep_old_as_backup"}
                                                     : std::vector<std::string>{"move_aside", "move_in"};
    std::vector<std::string> expected = {"write_archive",     "record_install", "clear_extraction",
                                         "create_extraction", "unpack",         "find_bundle",
                                         "flush_new_bundle",  "record_swap",    "clear_backup"};
    expected.insert(expected.end(), swap.begin(), swap.end());
    expected.insert(expected.end(), {"flush_swap", "remove_extraction", "remove_archive", "stop_engine", "relaunch",
                                     "await_proof", "record_trial", "trial", "remove_backup", "forget_install"});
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
        {EINVAL, nullptr},   // the file system has no exchange (Linux)
        {ENOSYS, nullptr},   // the kernel has no renameat2
        {ENOTSUP, nullptr},  // the volume cannot swap (macOS)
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
            // Nothing of the install stays after a failure.
            EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=old backup=-") << c.err;
            EXPECT_TRUE(calls.empty()) << c.err;
        }
    }
}

// The launcher is killed (SIGKILL from outside) just before each step; what is on disk then is
// what the user finds at the next start. That start then finishes or undoes the install from the
// journal in the state file: `recovered` is the disk after it ("old" or "new" for the bundle).
struct KilledAt {
    ApplyStep step;
    const char* disk;
    const char* recovered = nullptr;  // the version at the bundle's path after the next start
};

void expect_kill_table(bool exchange, const std::vector<KilledAt>& table, std::optional<Proof> proof = std::nullopt,
                       std::optional<TrialOutcome> trial = std::nullopt) {
    for (const auto& row : table) {
        ScratchDir scratch;
        ScratchBundle b{scratch.path()};
        b.install_old();
        const StateFile state(scratch / "state");
        const auto run = testing::run_apply_in_child(
            b, b.new_archive(),
            {.kill_before = row.step, .exchange = exchange, .proof = proof, .trial = trial, .state = &state});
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
        // The next start leaves one whole bundle and nothing else of the update, and no journal.
        if (row.recovered == nullptr) continue;
        (void)recover_unfinished_install(state, b.tmp, exchange ? exchange_entries : nullptr);
        EXPECT_EQ(b.disk(), std::string("archive=- extraction=- bundle=") + row.recovered + " backup=-")
            << "recovered after a kill before " << testing::step_name(row.step);
        EXPECT_FALSE(state.load().install.has_value()) << testing::step_name(row.step);
    }
}

TEST(KilledDuringTheSwap, WithTheExchangeTheRunningBundlesPathAlwaysHoldsAWholeBundle) {
    ScratchDir probe;
    if (!exchange_supported(probe.path())) GTEST_SKIP() << "this file system has no atomic exchange";
    expect_kill_table(true,
                      {
                          {ApplyStep::write_archive, "archive=- extraction=- bundle=old backup=-", "old"},
                          {ApplyStep::record_install, "archive=yes extraction=- bundle=old backup=-"},
                          {ApplyStep::clear_extraction, "archive=yes extraction=- bundle=old backup=-", "old"},
                          {ApplyStep::create_extraction, "archive=yes extraction=- bundle=old backup=-", "old"},
                          {ApplyStep::unpack, "archive=yes extraction=empty bundle=old backup=-", "old"},
                          {ApplyStep::find_bundle, "archive=yes extraction=new bundle=old backup=-", "old"},
                          {ApplyStep::flush_new_bundle, "archive=yes extraction=new bundle=old backup=-", "old"},
                          {ApplyStep::record_swap, "archive=yes extraction=new bundle=old backup=-", "old"},
                          {ApplyStep::clear_backup, "archive=yes extraction=new bundle=old backup=-", "old"},
                          {ApplyStep::exchange, "archive=yes extraction=new bundle=old backup=-", "old"},
                          {ApplyStep::keep_old_as_backup, "archive=yes extraction=old bundle=new backup=-", "old"},
                          // The swap is flushed while the old bundle is still kept.
                          {ApplyStep::flush_swap, "archive=yes extraction=empty bundle=new backup=old", "old"},
                          {ApplyStep::remove_extraction, "archive=yes extraction=empty bundle=new backup=old", "old"},
                          {ApplyStep::remove_archive, "archive=yes extraction=- bundle=new backup=old", "old"},
                          // The old bundle is kept until the new version has proved itself and passed its trial;
                          // until the proof is recorded, the next start puts it back.
                          {ApplyStep::stop_engine, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::relaunch, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::record_trial, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::trial, "archive=- extraction=- bundle=new backup=old", "new"},
                          {ApplyStep::remove_backup, "archive=- extraction=- bundle=new backup=old", "new"},
                          {ApplyStep::forget_install, "archive=- extraction=- bundle=new backup=-", "new"},
                      },
                      Proof::proved, TrialOutcome::passed);
}

TEST(KilledDuringTheSwap, WithTwoRenamesTheOldBundleIsAtTheBackupPathWhileNoneIsInPlace) {
    expect_kill_table(false,
                      {
                          {ApplyStep::clear_backup, "archive=yes extraction=new bundle=old backup=-", "old"},
                          {ApplyStep::move_aside, "archive=yes extraction=new bundle=old backup=-", "old"},
                          // The one moment without a bundle at its path; the next start puts the old one back.
                          {ApplyStep::move_in, "archive=yes extraction=new bundle=- backup=old", "old"},
                          {ApplyStep::flush_swap, "archive=yes extraction=empty bundle=new backup=old", "old"},
                          {ApplyStep::remove_extraction, "archive=yes extraction=empty bundle=new backup=old", "old"},
                          {ApplyStep::remove_archive, "archive=yes extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::stop_engine, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::relaunch, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::trial, "archive=- extraction=- bundle=new backup=old", "new"},
                          {ApplyStep::remove_backup, "archive=- extraction=- bundle=new backup=old", "new"},
                      },
                      Proof::proved, TrialOutcome::passed);
}

// A new version that does not prove itself, or fails its trial, is swapped back out; the launcher
// killed at any step of that still leaves a whole bundle, old or new, at the running bundle's path
// (with the exchange), or the old one at the backup path for the one moment without (two renames).
TEST(KilledDuringTheRollback, WithTheExchangeTheRunningBundlesPathAlwaysHoldsAWholeBundle) {
    ScratchDir probe;
    if (!exchange_supported(probe.path())) GTEST_SKIP() << "this file system has no atomic exchange";
    expect_kill_table(true,
                      {
                          {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::record_failed, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::restore, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::remove_failed, "archive=- extraction=- bundle=old backup=new", "old"},
                          {ApplyStep::recover, "archive=- extraction=- bundle=old backup=-", "old"},
                      },
                      Proof::silent);
    // Failed during its trial: from the moment the failure is recorded, the old version wins.
    expect_kill_table(true,
                      {
                          {ApplyStep::trial, "archive=- extraction=- bundle=new backup=old", "new"},
                          {ApplyStep::restore, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::remove_failed, "archive=- extraction=- bundle=old backup=new", "old"},
                      },
                      Proof::proved, TrialOutcome::ended);
}

TEST(KilledDuringTheRollback, WithTwoRenamesTheOldBundleIsAtTheBackupPathWhileNoneIsInPlace) {
    expect_kill_table(false,
                      {
                          {ApplyStep::await_proof, "archive=- extraction=- bundle=new backup=old", "old"},
                          {ApplyStep::move_failed_aside, "archive=- extraction=- bundle=new backup=old", "old"},
                          // The failed bundle lies in the extraction folder's place, which the
                          // next start clears.
                          {ApplyStep::move_back, "archive=- extraction=Contents bundle=- backup=old", "old"},
                          {ApplyStep::remove_failed, "archive=- extraction=Contents bundle=old backup=-", "old"},
                          {ApplyStep::recover, "archive=- extraction=- bundle=old backup=-", "old"},
                      },
                      Proof::ended);
}

// Without proof, with a proof for another version, or with a failed trial, the old bundle is back,
// the failed one gone, the launcher recovered, the version remembered as one that cannot start
// here, and the text names both versions. A passed trial or the new instance's goodbye keeps the
// new version. A quit during the wait or the trial puts the old version back and ends, without
// holding the version against it.
TEST(Rollback, EndsWithTheOldBundleBackOrWithTheNewOneKeptAfterItsTrial) {
    ScratchDir probe;
    const bool exchange_here = exchange_supported(probe.path());
    constexpr const char* kRolled = "error: 새 버전 시작 실패 — 이전 버전을 유지합니다. (새 0.1.112, 유지 0.1.111)";
    constexpr const char* kOld = "archive=- extraction=- bundle=old backup=-";
    constexpr const char* kNew = "archive=- extraction=- bundle=new backup=-";
    const struct {
        const char* name;
        bool exchange;
        Proof proof;
        const char* proved_as;
        std::optional<TrialOutcome> trial;
        const char* outcome;
        const char* disk;
        bool recovered;
        bool remembered;
    } cases[] = {
        {"it ended before its proof", true, Proof::ended, "0.1.112", std::nullopt, kRolled, kOld, true, true},
        {"it stayed silent", true, Proof::silent, "0.1.112", std::nullopt, kRolled, kOld, true, true},
        {"it stayed silent (renames)", false, Proof::silent, "0.1.112", std::nullopt, kRolled, kOld, true, true},
        {"it proved itself as another version", true, Proof::proved, "0.1.111", std::nullopt, kRolled, kOld, true,
         true},
        {"it crashed during its trial", true, Proof::proved, "0.1.112", TrialOutcome::ended, kRolled, kOld, true, true},
        {"it crashed during its trial (renames)", false, Proof::proved, "0.1.112", TrialOutcome::ended, kRolled, kOld,
         true, true},
        {"its trial passed", true, Proof::proved, "0.1.112", TrialOutcome::passed, "exited", kNew, false, false},
        {"its trial passed (renames)", false, Proof::proved, "0.1.112", TrialOutcome::passed, "exited", kNew, false,
         false},
        {"it quit in an orderly way during its trial", true, Proof::proved, "0.1.112", TrialOutcome::goodbye, "exited",
         kNew, false, false},
        {"the old launcher was asked to quit during the wait", true, Proof::quit, "", std::nullopt, "quit", kOld, false,
         false},
        {"the old launcher was asked to quit during the trial", true, Proof::proved, "0.1.112", TrialOutcome::quit,
         "quit", kOld, false, false},
    };
    for (const auto& c : cases) {
        if (c.exchange && !exchange_here) continue;
        ScratchDir scratch;
        ScratchBundle b{scratch.path()};
        b.install_old();
        const StateFile state(scratch / "state");
        const auto run = testing::run_apply_in_child(
            b, b.new_archive(),
            {.exchange = c.exchange, .proof = c.proof, .proved_as = c.proved_as, .trial = c.trial, .state = &state});
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->outcome, c.outcome) << c.name;
        EXPECT_EQ(b.disk(), c.disk) << c.name;
        EXPECT_EQ(run->recovered, c.recovered) << c.name;
        EXPECT_EQ(state.failed("0.1.112"), c.remembered) << c.name;
        EXPECT_FALSE(state.load().install.has_value()) << c.name << ": the journal is cleared";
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
