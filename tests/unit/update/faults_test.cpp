// How the update side behaves when the update host or the disk misbehaves: what the command
// answers (the page shows it after its "update failed" label) and what is left on disk.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include "bundle_fixtures.hpp"
#include "signed_channel.hpp"
#include "support/base64.hpp"
#include "test_only.hpp"
#include "update/apply.hpp"
#include "update/archive_listing.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/place.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchBundle;
using testing::ScratchDir;
using testing::write_file;

// ---- a host that misbehaves ----

// What the host does with one request: send `bytes` verbatim, then close the connection or hold
// it open without sending anything more.
struct Answer {
    std::string bytes;
    bool stall = false;
};

Answer ok(const std::string& body) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body};
}

// A loopback HTTP server whose answers are raw bytes, so that they can lie about their length or
// break off.
class RawHost {
public:
    explicit RawHost(std::function<Answer(const std::string& target)> script) : script_(std::move(script)) {
        listen_fd_ = testing::cloexec_socket(AF_INET, SOCK_STREAM);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("raw host: bind failed");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHost() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = testing::cloexec_accept(listen_fd_);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }

    void answer(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const Answer a = script_(head.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string_view out = a.bytes;
        while (!out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), testing::kSendNoSignal);
            if (n <= 0) break;  // the client stopped reading (it had all it asked for)
            out.remove_prefix(static_cast<std::size_t>(n));
        }
        while (a.stall && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client gave up
        }
    }

    std::function<Answer(const std::string&)> script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr const char* kManifestPath = "/launcher/portable-latest.json";
constexpr const char* kTooSmall = "다운로드 크기가 비정상적으로 작습니다.";
constexpr const char* kMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";

// Each way the host can break off or lie while sending the archive fails the install before the
// archive is used, and the partial or false archive file is removed.
TEST(HostFaults, ABrokenOrLyingArchiveDownloadFailsAndLeavesNoArchiveFile) {
    const std::string archive = testing::random_bytes(1'500'000, 11);
    const std::string digest = sha256_hex(archive);
    const std::string first_half = archive.substr(0, 700'000);
    auto head = [](const std::string& length_header) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\n" + length_header + "Connection: close\r\n\r\n";
    };
    const std::string sending = "error sending request for url (";
    const std::string decoding = "error decoding response body for url (";
    // A signature text that passes what is judged before the download; the download fails first.
    ScratchDir keys;
    const auto key = testing::MinisignKey::make(keys.path(), "update");
    write_file(keys.path() / "a.tar.gz", "not the archive");
    const std::string sig = key.sign(keys.path() / "a.tar.gz", {"-t", "version:9.9.9 file:a.tar.gz"});
    const std::string signature = base64_encode({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
    const struct {
        const char* name;
        Answer answer;
        std::string error_prefix;  // then the archive URL and ")" for the client's own texts
    } cases[] = {
        {"dropped mid-body", {head("Content-Length: 1500000\r\n") + first_half}, decoding},
        {"headers only, then dropped", {head("Content-Length: 1500000\r\n")}, decoding},
        {"Content-Length longer than the body", {head("Content-Length: 1600000\r\n") + archive}, decoding},
        // The client believes the header and stops reading there; the digest sees the rest missing.
        {"Content-Length shorter than the body", {head("Content-Length: 1200000\r\n") + archive}, kMismatch},
        {"Content-Length shorter, below the size floor", {head("Content-Length: 50000\r\n") + archive}, kTooSmall},
        // Without a length, the end of the connection is the end of the body.
        {"no length, closed early", {head("") + archive.substr(0, 1'200'000)}, kMismatch},
        {"chunked, dropped before the last chunk",
         {head("Transfer-Encoding: chunked\r\n") + "aae60\r\n" + first_half + "\r\n"},
#if defined(TARNIK_HTTP_CHUNK_CUT_READS_WHOLE)
         // libsoup 2.4 takes a chunked body that ends between two chunks as whole: the digest
         // sees the rest missing.
         kMismatch},
#else
         decoding},
#endif
        {"chunked, dropped inside a chunk",
         {head("Transfer-Encoding: chunked\r\n") + "aae60\r\n" + first_half.substr(0, 400'000)},
         decoding},
        {"closed without an answer", {""}, sending},
        {"stalls before the headers", {"", true}, sending},
        {"stalls mid-body", {head("Content-Length: 1500000\r\n") + first_half, true}, decoding},
    };
    for (const auto& c : cases) {
        RawHost host([&](const std::string&) { return c.answer; });
        RawHost publisher([&](const std::string& target) {
            Json m = {{"version", "9.9.9"},
                      {testing::kOwnMembers.url, host.url("/a.tar.gz")},
                      {testing::kOwnMembers.sha256, digest},
                      {testing::kOwnMembers.signature, signature}};
            return ok(testing::signed_manifests(
                          key, [&](const std::string&) { return testing::reply(200, m.dump()); })(target)
                          .body);
        });
        UpdateChannel channel;
        channel.manifest_url = publisher.url(kManifestPath);
        channel.running_version = "1.0.0";
        channel.public_key = key.public_b64;
        channel.download_timeout = 600ms;
        bool applied = false;
        const auto started = std::chrono::steady_clock::now();
        ScratchDir tmp;
        const fs::path archive_path = archive_file_path(tmp.path(), 9);
        auto r = install_update_from(channel, archive_path, [&](ArchiveFile) {
            applied = true;
            return std::string("reached the disk");
        });
        ASSERT_FALSE(r.has_value()) << c.name;
        const bool client_text = c.error_prefix == sending || c.error_prefix == decoding;
        EXPECT_EQ(r.error(), client_text ? c.error_prefix + host.url("/a.tar.gz") + ")" : c.error_prefix) << c.name;
        EXPECT_FALSE(applied) << c.name;
        EXPECT_FALSE(fs::exists(archive_path)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name << ": bounded by the time-out";
    }
}

// The manifest comes from the same host and can break off the same ways; the check then fails with
// the client's text, or, when a truncated document arrives as if whole, because no signature is
// of those bytes.
TEST(HostFaults, ABrokenOrLyingManifestFailsTheCheckWithTheClientsTextOrAsUnsigned) {
    const std::string manifest = R"({"version":"9.9.9","mac":"u","macSha256":"d","macSignature":"s"})";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    const struct {
        const char* name;
        Answer answer;
        std::string error;  // "decoding"/"sending": the client's texts for the requested URL
    } cases[] = {
        {"dropped mid-body", {head + "Content-Length: 200\r\n\r\n" + manifest.substr(0, 30)}, "decoding"},
        {"Content-Length longer than the body", {head + "Content-Length: 200\r\n\r\n" + manifest}, "decoding"},
        {"Content-Length shorter than the body",
         {head + "Content-Length: 30\r\n\r\n" + manifest},
         std::string(kManifestUnsigned)},
        {"stalls before the headers", {"", true}, "sending"},
        {"stalls mid-body", {head + "Content-Length: 200\r\n\r\n" + manifest.substr(0, 30), true}, "decoding"},
    };
    for (const auto& c : cases) {
        RawHost host([&](const std::string&) { return c.answer; });
        UpdateChannel channel;
        channel.manifest_url = host.url(kManifestPath);
        channel.running_version = "1.0.0";
        channel.manifest_timeout = 600ms;
        auto r = check_update_from(channel);
        ASSERT_FALSE(r.has_value()) << c.name;
        if (c.error == "decoding" || c.error == "sending") {
            // The requested URL carries the time in seconds: compare around it.
            const std::string prefix =
                (c.error == "decoding" ? "error decoding response body for url (" : "error sending request for url (") +
                host.url(kManifestPath) + "?t=";
            EXPECT_TRUE(r.error().text.starts_with(prefix) && r.error().text.ends_with(")"))
                << c.name << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// ---- a full disk and a read-only folder ----

// Small file systems and read-only views for one test, in a mount namespace of this thread's own:
// no other process sees them and they go with the process. Mounting needs root, which CI has.
class PrivateMounts {
public:
#if defined(__linux__)
    PrivateMounts() {
        ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    ~PrivateMounts() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
#else
    // Mount namespaces are Linux's own; elsewhere these tests are skipped.
    PrivateMounts() = default;
#endif
    bool ok() const { return ok_; }

    // A file system of `bytes` at `at`, empty.
    void small_disk(const fs::path& at, std::size_t bytes) {
#if defined(__linux__)
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed");
        mounted_.push_back(at);
#else
        (void)at, (void)bytes;
        throw std::runtime_error("no private mounts here");
#endif
    }

    // `at` from now on read-only, as a volume mounted read-only (a disk image, for instance) is.
    void read_only(const fs::path& at) {
#if !defined(__linux__)
        (void)at;
        throw std::runtime_error("no private mounts here");
#else
        if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) throw std::runtime_error("bind failed");
        mounted_.push_back(at);
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            throw std::runtime_error("remount read-only failed");
#endif
    }

private:
    bool ok_ = false;
    std::vector<fs::path> mounted_;
};

constexpr const char* kNeedsMounts = "mounting a small or read-only file system needs root (CI runs as root)";

class DiskFaults : public ::testing::Test {
protected:
    ScratchDir scratch;
    ScratchBundle b{scratch.path()};
    PrivateMounts mounts;  // after scratch: unmounted before the scratch folder is removed
    std::vector<std::string> calls;
};

TEST_F(DiskFaults, AFullTemporaryFolderFailsWritingTheArchiveAndLeavesNoPartOfIt) {
    if (!mounts.ok()) GTEST_SKIP() << kNeedsMounts;
    mounts.small_disk(b.tmp, 256 * 1024);
    b.install_old();
    const std::string archive = b.new_archive({{"Contents/Resources/payload", testing::random_bytes(1024 * 1024)}});
    ASSERT_GT(archive.size(), 1024u * 1024u);

    auto r = apply_update_in(archive, b.env(calls));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=old backup=-");
    EXPECT_TRUE(fs::is_empty(b.tmp)) << "the incomplete archive would hold on to the last free space";
    EXPECT_TRUE(calls.empty());
}

// What an archive unpacks to is known from its listing before tar runs: an archive that would
// fill the bundle's file system is refused with the disk as it was, and the refused archive goes at
// once instead of holding the space it took.
TEST_F(DiskFaults, AnArchiveThatUnpacksPastTheFreeSpaceIsRefusedBeforeUnpackingAndLeavesNothing) {
    if (!mounts.ok()) GTEST_SKIP() << kNeedsMounts;
    mounts.small_disk(b.apps, 80u << 20);
    b.install_old();
    // About 5 MiB compressed, 17 MiB unpacked: within what an archive may honestly unpack to, but
    // more than the folder's room once the margin is kept free.
    const std::string too_big = b.new_archive({{"Contents/Resources/noise", testing::random_bytes(5u << 20)},
                                               {"Contents/Resources/zeros", std::string(12u << 20, '\0')}});
    auto r = apply_update_in(too_big, b.env(calls));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(kNotEnoughSpace)) << r.error();
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=old backup=-");
    EXPECT_TRUE(calls.empty());

    // One that fits installs.
    r = apply_update_in(b.new_archive(), b.env(calls));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=new backup=-");
}

// A signed archive that unpacks to far more than its size (a compression bomb) is refused from its
// listing, whatever room the disk has.
TEST_F(DiskFaults, AnArchiveThatUnpacksToMoreThanFourTimesItsSizeIsRefused) {
    b.install_old();
    const std::string bomb = b.new_archive({{"Contents/Resources/zeros", std::string(16u << 20, '\0')}});
    auto r = apply_update_in(bomb, b.env(calls));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kListingTooLarge);
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=old backup=-");
}

TEST_F(DiskFaults, ABundleOnAReadOnlyVolumeFailsCreatingTheExtractionFolder) {
    if (!mounts.ok()) GTEST_SKIP() << kNeedsMounts;
    b.install_old();
    mounts.read_only(b.apps);
    auto r = apply_update_in(b.new_archive(), b.env(calls));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Read-only file system (os error 30)");
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=old backup=-");
    EXPECT_TRUE(calls.empty());
}

TEST_F(DiskFaults, ABundleFolderTurnedReadOnlyBeforeTheSwapFailsItWithTheBundleUntouched) {
    if (!mounts.ok()) GTEST_SKIP() << kNeedsMounts;
    const struct {
        bool exchange;
        const char* error;
    } cases[] = {
        {true, "번들 교체 실패: Read-only file system (os error 30)"},
        {false, "Read-only file system (os error 30)"},  // the first of the two renames
    };
    for (const auto& c : cases) {
        ScratchDir scratch2;
        ScratchBundle here{scratch2.path()};
        here.install_old();
        auto env = here.env(calls);
        if (!c.exchange) env.exchange = nullptr;
        env.before_step = [&](ApplyStep s) {
            if (s == ApplyStep::clear_backup) mounts.read_only(here.apps);
        };
        auto r = apply_update_in(here.new_archive(), env);
        ASSERT_FALSE(r.has_value()) << c.exchange;
        EXPECT_EQ(r.error(), c.error);
        // The archive goes; the unpacked bundle cannot, on a volume turned read-only.
        EXPECT_EQ(here.disk(), "archive=- extraction=new bundle=old backup=-") << c.exchange;
        EXPECT_TRUE(calls.empty());
        // Writable again, so that the scratch folder can be removed.
        ::umount2(here.apps.c_str(), MNT_DETACH);
    }
}

// Without write permission (no mounts needed: the replacement runs as an unprivileged user).
TEST_F(DiskFaults, ABundleFolderThatLosesWritePermissionBeforeTheSwapFailsItWithTheBundleUntouched) {
    b.install_old();
    for (const bool exchange : {true, false}) {
        const auto run = testing::run_apply_in_child(
            b, b.new_archive(), {.exchange = exchange, .unprivileged = true, .at_step = [&](ApplyStep s) {
                                     if (s == ApplyStep::clear_backup)
                                         fs::permissions(b.apps, fs::perms::owner_write, fs::perm_options::remove);
                                 }});
        if (!run) GTEST_SKIP() << "cannot become an unprivileged user, for whom permissions hold";
        // The exchange is refused as the renames are; they then report it as they always have.
        EXPECT_EQ(run->outcome, "error: Permission denied (os error 13)") << exchange;
        // The archive and the unpacked bundle go; their folder stays, in a folder that lost its
        // write permission.
        EXPECT_EQ(b.disk(), "archive=- extraction=empty bundle=old backup=-") << exchange;
        fs::permissions(b.apps, fs::perms::owner_write, fs::perm_options::add);
    }
}

TEST_F(DiskFaults, ARunningBundleWithoutWritePermissionIsStillReplacedByTheRenames) {
    // The exchange would move the running bundle into the extraction folder, which needs write
    // permission on the bundle itself; a rename beside it does not.
    b.install_old();
    fs::permissions(b.bundle, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto run = testing::run_apply_in_child(b, b.new_archive(), {.unprivileged = true});
    if (!run) GTEST_SKIP() << "cannot become an unprivileged user, for whom permissions hold";
    EXPECT_EQ(run->outcome, "exited");
    EXPECT_NE(std::find(run->steps.begin(), run->steps.end(), "move_in"), run->steps.end());
    // The new version is in place, and the old bundle, a folder of ours, is removed all the same.
    EXPECT_EQ(b.disk(), "archive=- extraction=- bundle=new backup=-");
}

// What the file system says is judged before any download: a bundle on a read-only volume, or a
// bundle that is a file system of its own (the exchange cannot cross into it), cannot be replaced.
TEST_F(DiskFaults, APlaceThatCannotTakeTheNewBundleIsRefusedBeforeTheDownload) {
    if (!mounts.ok()) GTEST_SKIP() << kNeedsMounts;
    b.install_old();
    EXPECT_TRUE(check_bundle_place(b.exe)) << "a writable folder on one file system";
    {
        ScratchDir other;
        ScratchBundle own{other.path()};
        own.install_old();
        mounts.small_disk(own.bundle, 64 * 1024);
        EXPECT_EQ(check_bundle_place(own.exe).error(), kPlaceOtherFileSystem);
    }
    mounts.read_only(b.apps);
    EXPECT_EQ(check_bundle_place(b.exe).error(), kPlaceReadOnly);
}

}  // namespace
}  // namespace tarnik
