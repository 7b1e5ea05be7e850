#pragma once
// Shared by the update tests: scratch folders, running programs, a loopback HTTP server that
// records what it was sent, and archives signed by the real minisign program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "portable_fd.hpp"
#include "update/download.hpp"

extern char** environ;

namespace tarnik::testing {

namespace fs = std::filesystem;

// The manifest members this build installs from: its archive's URL, digest and signature.
struct ArtifactMembers {
    const char* url;
    const char* sha256;
    const char* signature;
};
#if defined(__APPLE__)
inline constexpr ArtifactMembers kOwnMembers{"mac", "macSha256", "macSignature"};
inline constexpr ArtifactMembers kOtherMembers{"linux", "linuxSha256", "linuxSignature"};
#else
inline constexpr ArtifactMembers kOwnMembers{"linux", "linuxSha256", "linuxSignature"};
inline constexpr ArtifactMembers kOtherMembers{"mac", "macSha256", "macSignature"};
#endif

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// A fresh folder under the system temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarnik-update-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        // Folders a test made read-only must become writable again to be removed.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rest) const { return path_ / rest; }

private:
    fs::path path_;
};

// Runs a program (looked up on PATH) with our streams; its exit code, or -1.
inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A gzip-compressed tar of the entries `names` of `dir`, as its bytes.
inline std::string tar_gz(const fs::path& dir, const std::vector<std::string>& names, const fs::path& out) {
    std::vector<std::string> args = {"tar", "-C", dir.string(), "-czf", out.string()};
    args.insert(args.end(), names.begin(), names.end());
    if (run(args) != 0) throw std::runtime_error("tar failed");
    return read_file(out);
}

// A minisign key pair made by the real program, without a password.
struct MinisignKey {
    fs::path secret;
    fs::path public_file;
    std::string public_b64;  // the public key line, as the launcher has it built in

    static MinisignKey make(const fs::path& dir, const std::string& name) {
        MinisignKey k{dir / (name + ".key"), dir / (name + ".pub"), {}};
        fs::create_directories(dir);
        if (run({"minisign", "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret.string()}) != 0)
            throw std::runtime_error("minisign -G failed (is minisign installed?)");
        std::istringstream lines(read_file(k.public_file));
        std::getline(lines, k.public_b64);  // untrusted comment
        std::getline(lines, k.public_b64);
        return k;
    }

    // The .minisig file's text for `file`; `extra` adds options such as "-l" or "-t", "comment".
    std::string sign(const fs::path& file, const std::vector<std::string>& extra = {}) const {
        const fs::path sig = file.string() + ".minisig";
        std::vector<std::string> args = {"minisign", "-S",          "-s", secret.string(),
                                         "-m",       file.string(), "-x", sig.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        if (run(args) != 0) throw std::runtime_error("minisign -S failed");
        return read_file(sig);
    }
};

// One canned answer of the loopback server.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Send the headers and this many bytes of the body, then nothing more until the server stops.
    std::optional<std::size_t> stall_after = std::nullopt;
    // Without it the body ends with the connection, as from a server that does not know the length.
    bool announce_length = true;
    // Sends the body in pieces of this size with this pause between them (a slow host).
    std::size_t piece = 0;
    std::chrono::milliseconds pause{0};
    // More header fields, sent in this order after the usual ones.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Send the headers (the whole length announced) and this many bytes of the body, then close
    // the connection: a transfer that broke off.
    std::optional<std::size_t> close_after = std::nullopt;
};

inline Reply reply(int status, std::string body, std::string content_type = "application/json") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// An HTTP/1.1 server on 127.0.0.1 that answers each request with `handler(path_and_query)` (or
// `handler(path_and_query, head)`, for one that looks at the request's headers) and keeps each
// request's head (request line and headers, verbatim).
class LoopbackServer {
public:
    using Handler = std::function<Reply(const std::string& target, const std::string& head)>;

    explicit LoopbackServer(std::function<Reply(const std::string& target)> handler)
        : LoopbackServer(Handler([handler = std::move(handler)](const std::string& target, const std::string&) {
              return handler(target);
          })) {}
    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = cloexec_socket(AF_INET, SOCK_STREAM);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("loopback server: bind failed");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = cloexec_accept(listen_fd_);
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
        head.resize(head.find("\r\n\r\n") + 4);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const Reply r = handler_(head.substr(sp1 + 1, sp2 - sp1 - 1), head);
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                          (r.announce_length ? "\r\nContent-Length: " + std::to_string(r.body.size()) : std::string()) +
                          "\r\nConnection: close\r\n";
        for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        std::string body = r.stall_after ? r.body.substr(0, *r.stall_after) : r.body;
        if (r.close_after) body.resize(std::min(body.size(), *r.close_after));
        if (r.piece == 0) {
            send_all(fd, out + body);
        } else {
            send_all(fd, out);
            for (std::size_t at = 0; at < body.size() && !stop_; at += r.piece) {
                send_all(fd, std::string_view(body).substr(at, r.piece));
                std::this_thread::sleep_for(r.pause);
            }
        }
        if (r.stall_after) {
            // Hold the connection open, sending nothing, until the client gives up or we stop.
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
        }
    }

    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), kSendNoSignal);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The archive file's bytes, read from its start through its descriptor, as tar reads them.
inline std::string read_archive(const ArchiveFile& file) {
    std::string out;
    char buf[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(file.fd.get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// download_verified into a fresh archive file of a scratch folder; the bytes that reached the
// file, or the error. A refused download's file is looked at too: `left` tells whether it stayed.
inline Result<std::string> download_bytes(const std::string& url, std::string_view digest,
                                          std::chrono::milliseconds timeout = kDownloadTimeout,
                                          const DownloadProgress& progress = nullptr,
                                          std::uint64_t max_size = kMaxArchiveSize) {
    ScratchDir dir;
    auto file = create_archive_file(archive_file_path(dir.path(), 1));
    if (!file) return fail("could not create the archive file: " + file.error());
    if (auto r = download_verified(*file, url, digest, timeout, progress, max_size); !r) return fail(r.error());
    return read_archive(*file);
}

}  // namespace tarnik::testing
