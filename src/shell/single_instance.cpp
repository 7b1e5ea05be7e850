#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "support/json.hpp"
#include "support/local_socket.hpp"
#include "support/log.hpp"
#include "support/posix/io.hpp"
#include "support/posix/pipe.hpp"
#include "support/posix/socket.hpp"

namespace tarnik {

namespace {

// Makes `dir` the guard's folder: ours and closed to others; we never follow a link there.
bool make_private_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

constexpr std::string_view kSocketName = "/instance.sock";
// The longest socket path a socket address holds, without its terminating NUL: 107 bytes on
// Linux, 103 on macOS.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

std::string hex64(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
    return out;
}

// FNV-1a: a short, stable name for a folder path; not a secret.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The guard's folder: "<identifier>-<uid>" in the per-user runtime folder when there is one, else
// in the temporary folder. On macOS the per-user temporary folder (/var/folders/xx/…/T) leaves a
// uid of nine digits or more no room in a socket address, and a guard without its socket would
// let every later launch wait and then run as a second instance. When the path does not fit, the
// folder moves to /tmp, named after that base folder as well, so that launches with the same
// environment still meet there and launches with another one still do not.
std::string private_dir(const std::string& identifier) {
#if defined(__APPLE__)
    // macOS empties $TMPDIR and /tmp of files untouched for three days: a launcher that runs for
    // days would lose its socket and lock there, and a later start would become a second instance.
    // The per-user cache folder (/var/folders/…/C) is not cleaned. Its path is the same for every
    // launch of this user, so a name too long for a socket address is shortened the same way by all.
    // (A runtime folder is a Linux session's; a Mac has none unless someone sets one, as the tests do.)
    // confstr(3): the length with the terminating NUL, 0 on failure, more than the buffer when cut.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    char cache[PATH_MAX];
    const std::size_t length = ::confstr(_CS_DARWIN_USER_CACHE_DIR, cache, sizeof cache);
    if ((runtime == nullptr || runtime[0] != '/') && length > 0 && length <= sizeof cache) {
        std::string base = cache;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        const std::string name = identifier + "-" + std::to_string(::getuid());
        std::string dir = base + "/" + name;
        if (dir.size() + kSocketName.size() > kMaxSocketPath) dir = base + "/" + hex64(fnv1a(name));
        if (base.size() > 1 && dir.size() + kSocketName.size() <= kMaxSocketPath)
            return make_private_dir(dir) ? dir : std::string{};
    }
#endif
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env == nullptr || env[0] != '/') env = std::getenv("TMPDIR");
    std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string name = identifier + "-" + std::to_string(::getuid());
    std::string dir = (base == "/" ? "" : base) + "/" + name;
    if (dir.size() + kSocketName.size() > kMaxSocketPath) dir = "/tmp/" + name + "-" + hex64(fnv1a(base));
    if (dir.size() + kSocketName.size() > kMaxSocketPath) {
        log_error("single instance: no socket path fits for the identifier " + identifier);
        return {};
    }
    return make_private_dir(dir) ? dir : std::string{};
}

// How long either side of a launch's hand-over waits for the other.
constexpr std::chrono::seconds kLaunchTimeout{5};
constexpr std::chrono::seconds kListenerTimeout{2};

// These sockets block: a send to a peer that takes nothing gives up after `limit`, which
// send_all's own stall limit, given the same, then lets stand.
void set_send_timeout(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The one line a side of the hand-over says; empty when it said none within `limit`, or when
// `wake_fd` woke first.
std::string read_message(int fd, std::chrono::seconds limit, int wake_fd = -1) {
    LineRead got = read_line(fd, std::chrono::steady_clock::now() + limit, wake_fd);
    return got.end == LineEnd::line ? std::move(got.line) : std::string{};
}

// Hands our launch over to the running instance; true once it has confirmed.
bool hand_over(const std::string& path, const std::vector<std::string>& args) {
    sockaddr_un addr{};
    if (!local_address(addr, path)) return false;
    const Fd fd = local_stream_socket();
    if (!fd.valid()) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !local_peer(fd.get()).same_user)
        return false;
    set_send_timeout(fd.get(), kLaunchTimeout);
    char cwd[4096] = {0};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    Json msg = {{"args", args}, {"cwd", std::string(cwd)}};
    return send_all(fd.get(), to_compact(msg) + "\n", kLaunchTimeout) && read_message(fd.get(), kLaunchTimeout) == "ok";
}

// The holder's process id, written into the lock file once the lock is taken, so that an updated
// launcher rolling back can end a new version that holds the guard and hangs.
void write_holder(int lock_fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_fd, 0) == 0) (void)!::pwrite(lock_fd, pid.data(), pid.size(), 0);
}

long read_holder(int lock_fd) {
    char buf[32] = {0};
    const ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    return end != buf && (*end == '\n' || *end == '\0') && pid > 0 ? pid : 0;
}

}  // namespace

SingleInstance::Outcome SingleInstance::acquire(const std::string& identifier, const std::vector<std::string>& args) {
    const std::string dir = private_dir(identifier);
    if (dir.empty()) return Outcome::unguarded;
    socket_path_ = dir + std::string(kSocketName);
    lock_path_ = dir + "/instance.lock";
    lock_fd_.reset(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd_.valid()) return Outcome::unguarded;
    // Another instance may hold the lock: it may still be getting its socket ready, or be on its
    // way out and decline the launch; then the lock is ours as soon as it has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (hand_over(socket_path_, args)) {
            lock_fd_.reset();
            return Outcome::handed_over;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            lock_fd_.reset();
            return Outcome::unguarded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // We are the running instance. An updated launcher that gave the guard up for us waits at the
    // socket path; otherwise what is there is a socket file left by a dead one.
    write_holder(lock_fd_.get());
    predecessor_ = PredecessorLink::meet(socket_path_);
    bind_socket();
    return Outcome::primary;
}

bool SingleInstance::bind_socket() {
    ::unlink(socket_path_.c_str());
    sockaddr_un addr{};
    listen_fd_ = local_stream_socket();
    if (!listen_fd_.valid() || !local_address(addr, socket_path_) ||
        ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_.get(), 8) != 0) {
        log_error("single instance: cannot listen on " + socket_path_ + ": " + std::strerror(errno));
        listen_fd_.reset();
        return false;
    }
    bound_ = true;
    return true;
}

bool SingleInstance::reacquire(std::chrono::milliseconds wait, bool end_holder) {
    if (lock_path_.empty() || lock_fd_.valid()) return lock_fd_.valid();
    lock_fd_.reset(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd_.valid()) return false;
    auto deadline = std::chrono::steady_clock::now() + wait;
    bool ended_holder = false;
    while (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The lock is held by a live process: the pid in the file is its own. Never ours, and
            // the system refuses a signal to another user's process.
            const long holder = read_holder(lock_fd_.get());
            if (end_holder && !ended_holder && holder > 0 && holder != static_cast<long>(::getpid()) &&
                ::kill(static_cast<pid_t>(holder), SIGKILL) == 0) {
                log_error("single instance: ended the launcher " + std::to_string(holder) + " that kept the guard");
                ended_holder = true;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                continue;
            }
            lock_fd_.reset();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    write_holder(lock_fd_.get());
    return bind_socket();
}

void SingleInstance::listen(std::function<bool(SecondLaunchInfo)> on_launch) {
    if (!listen_fd_.valid()) return;
    auto wake = cloexec_pipe();
    if (!wake) return;
    wake_ = std::move(wake->write_end);
    // The thread owns the listening socket and the pipe's reading end, and closes both as it
    // ends; it shares nothing with this object, which may go first.
    std::thread([listener = std::move(listen_fd_), woken = std::move(wake->read_end),
                 on_launch = std::move(on_launch)] {
        const int fd = listener.get(), wake_fd = woken.get();
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        constexpr int kFirstBackoffMs = 50, kMaxBackoffMs = 1000;
        int backoff_ms = kFirstBackoffMs;
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const Fd conn = cloexec_accept(fd);
            if (!conn.valid()) {
                if (errno == EINTR) continue;
                // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the launch stays
                // queued and poll() reports it again at once, so retrying at once would spin.
                // Wait, longer each time, for a release or for resources to come back.
                pollfd released{wake_fd, POLLIN, 0};
                if (::poll(&released, 1, backoff_ms) > 0) return;
                backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
                continue;
            }
            backoff_ms = kFirstBackoffMs;
            set_send_timeout(conn.get(), kListenerTimeout);
            if (!local_peer(conn.get()).same_user) continue;
            // A release while the launch is still being read ends the read: the launch hears
            // nothing and tries again.
            Json msg = Json::parse(read_message(conn.get(), kListenerTimeout, wake_fd), nullptr, false);
            if (!msg.is_object()) continue;
            SecondLaunchInfo info;
            if (auto a = msg.find("args"); a != msg.end() && a->is_array())
                for (const auto& v : *a)
                    if (v.is_string()) info.args.push_back(v.get<std::string>());
            if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) info.cwd = c->get<std::string>();
            // A launch we decline hears nothing and tries again.
            if (on_launch(std::move(info))) (void)send_all(conn.get(), "ok\n", kListenerTimeout);
        }
    }).detach();
}

void SingleInstance::release() {
    if (bound_) {
        // The listener sees its pipe hang up and ends, closing the socket; a socket no listener
        // took is closed here.
        wake_.reset();
        listen_fd_.reset();
        ::unlink(socket_path_.c_str());
        bound_ = false;
    }
    if (lock_fd_.valid()) {
        ::flock(lock_fd_.get(), LOCK_UN);
        lock_fd_.reset();
    }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace tarnik
