// The install's way through a delta: judged and downloaded like the archive, handed to the apply
// step as a delta, and given up for the whole archive (once) when anything on its way fails; a
// failure after the rebuild is the install's outcome.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "signed_channel.hpp"
#include "support/base64.hpp"
#include "test_only.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

#if defined(__APPLE__)
constexpr std::size_t kArchiveSize = 1'000'000;
#else
constexpr std::size_t kArchiveSize = 100'000;
#endif

std::string b64(std::string_view text) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A channel publishing 0.1.112 with its archive and a delta from 0.1.111, both signed by the
// test program's key with the trusted comments the release tool writes.
class DeltaChannel {
public:
    explicit DeltaChannel(const std::string& signed_from = "0.1.111")
        : archive_(testing::random_bytes(kArchiveSize, 5)),
          delta_("TARNIK-DELTA 1\n" + testing::random_bytes(4000, 6)),
          server_(testing::signed_manifests(testing::channel_key(), [this](const std::string& target) {
              std::lock_guard lock(mutex_);
              if (target.starts_with("/launcher/portable-latest.json?t=")) return testing::reply(200, manifest_);
              requested_.push_back(target);
              if (target == "/launcher/" + kArchive) return testing::reply(200, archive_, "application/gzip");
              if (target == "/launcher/" + kDelta && delta_found_)
                  return testing::reply(200, delta_, "application/octet-stream");
              return testing::reply(404, "<html>not found</html>", "text/html");
          })) {
        const auto sign = [&](const std::string& name, const std::string& bytes, const std::string& comment) {
            testing::write_file(scratch_ / name, bytes);
            return b64(testing::channel_key().sign(scratch_ / name, {"-t", comment}));
        };
        Json m = {{"version", "0.1.112"},
                  {testing::kOwnMembers.url, server_.url("/launcher/" + kArchive)},
                  {testing::kOwnMembers.sha256, sha256_hex(archive_)},
                  {testing::kOwnMembers.signature, sign(kArchive, archive_, "version:0.1.112 file:" + kArchive)}};
        m[std::string(testing::kOwnMembers.url) + "Deltas"] = Json::array(
            {{{"from", "0.1.111"},
              {"url", server_.url("/launcher/" + kDelta)},
              {"sha256", sha256_hex(delta_)},
              {"signature", sign(kDelta, delta_, "version:0.1.112 file:" + kDelta + " from:" + signed_from)}}});
        // Under the lock the server's thread reads it with: nothing else orders the two.
        const std::lock_guard lock(mutex_);
        manifest_ = m.dump();
    }

    UpdateChannel channel(const std::string& running = "0.1.111") const {
        UpdateChannel c;
        c.manifest_url = server_.url("/launcher/portable-latest.json");
        c.running_version = running;
        c.public_key = testing::channel_key().public_b64;
        return c;
    }
    void lose_delta() {
        std::lock_guard lock(mutex_);
        delta_found_ = false;
    }
    std::vector<std::string> requested() {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    const std::string& archive() const { return archive_; }
    const std::string& delta() const { return delta_; }

    inline static const std::string kArchive = "TARNIK-0.1.112-linux.tar.gz";
    inline static const std::string kDelta = "TARNIK-0.1.112-linux-from-0.1.111.delta";

private:
    ScratchDir scratch_;
    std::string archive_, delta_, manifest_;
    std::mutex mutex_;
    std::vector<std::string> requested_;
    bool delta_found_ = true;
    testing::LoopbackServer server_;
};

// What the apply step was handed, in order: "delta <bytes>" or "full <bytes>".
struct Handed {
    std::vector<std::string> kinds;
    std::vector<std::string> bytes;
};

TEST(DeltaInstall, ADeltaFromTheRunningVersionIsTriedFirstAndAFailureOnItsWayFallsBackToTheArchiveOnce) {
    struct Case {
        const char* name;
        bool delta_found;
        Reason delta_apply;  // what applying the delta fails with
        std::vector<std::string> kinds;
        Reason outcome;
    };
    const Case cases[] = {
        {"the rebuild finds a running file changed",
         true,
         Reason::delta_old_mismatch,
         {"delta", "full"},
         Reason::install_failed},
        {"a rebuilt file is not the listed one",
         true,
         Reason::delta_result_mismatch,
         {"delta", "full"},
         Reason::install_failed},
        {"the delta is not on the host", false, Reason::unspecified, {"full"}, Reason::install_failed},
        // Past the rebuild the bundle is the signed one: the archive's would fail the same way.
        {"the rebuilt bundle cannot start here",
         true,
         Reason::install_needs_newer_system,
         {"delta"},
         Reason::install_needs_newer_system},
    };
    for (const auto& c : cases) {
        DeltaChannel host;
        if (!c.delta_found) host.lose_delta();
        ScratchDir tmp;
        Handed handed;
        auto r = install_update_from(host.channel(), archive_file_path(tmp.path(), 4), [&](ArchiveFile file) {
            const bool delta = file.kind == ArchiveFile::Kind::delta;
            handed.kinds.push_back(delta ? "delta" : "full");
            handed.bytes.push_back(testing::read_file(file.path));
            return Failure(delta ? c.delta_apply : Reason::install_failed, "applied");
        });
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().reason, c.outcome) << c.name << ": " << r.error().logged();
        EXPECT_EQ(handed.kinds, c.kinds) << c.name;
        for (std::size_t k = 0; k < handed.kinds.size(); ++k)
            EXPECT_EQ(handed.bytes[k], handed.kinds[k] == "delta" ? host.delta() : host.archive()) << c.name;
    }
}

TEST(DeltaInstall, ALauncherOfAnotherVersionTakesTheArchiveAndADeltaSignedFromAnotherVersionIsNotUsed) {
    DeltaChannel host;
    ScratchDir tmp;
    std::vector<std::string> kinds;
    const auto apply = [&](ArchiveFile file) {
        kinds.push_back(file.kind == ArchiveFile::Kind::delta ? "delta" : "full");
        return Failure(Reason::install_failed, "applied");
    };
    (void)install_update_from(host.channel("0.1.110"), archive_file_path(tmp.path(), 4), apply);
    EXPECT_EQ(kinds, std::vector<std::string>{"full"}) << "no delta from 0.1.110 is listed";
    EXPECT_EQ(host.requested(), std::vector<std::string>{"/launcher/" + DeltaChannel::kArchive});

    // Listed as from 0.1.111 but signed as made from 0.1.110: refused before its download.
    DeltaChannel mislabelled("0.1.110");
    kinds.clear();
    (void)install_update_from(mislabelled.channel(), archive_file_path(tmp.path(), 4), apply);
    EXPECT_EQ(kinds, std::vector<std::string>{"full"});
    EXPECT_EQ(mislabelled.requested(), std::vector<std::string>{"/launcher/" + DeltaChannel::kArchive});
}

}  // namespace
}  // namespace tarnik
