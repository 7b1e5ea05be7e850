#include "update/handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "support/local_socket.hpp"
#include "support/os_error.hpp"

namespace tarnik {

namespace {

constexpr std::string_view kHello = "{\"successor\":true}";
constexpr std::string_view kProved = "proved";
constexpr std::size_t kMaxLine = 64 * 1024;

bool send_line(int fd, std::string_view line) {
    std::string out(line);
    out += '\n';
    return send_all(fd, out);
}

// Reads one line, waiting at most until `deadline`. Nothing on end of stream, error or time-out.
std::optional<std::string> read_line_until(int fd, std::chrono::steady_clock::time_point deadline,
                                           bool* ended = nullptr) {
    std::string buf;
    while (buf.size() < kMaxLine) {
        const auto nl = buf.find('\n');
        if (nl != std::string::npos) return buf.substr(0, nl);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        char c[512];
        const ssize_t n = ::recv(fd, c, sizeof c, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (ended) *ended = true;
            return std::nullopt;
        }
        buf.append(c, static_cast<std::size_t>(n));
    }
    if (ended) *ended = true;
    return std::nullopt;
}

}  // namespace

Json handover_message(const HandoverState& state) {
    return Json{{"handover", {{"from", state.from_version}, {"hidden", state.hidden}}}};
}

std::optional<HandoverState> read_handover_message(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find("handover");
    if (it == message.end() || !it->is_object()) return std::nullopt;
    HandoverState state;
    if (auto h = it->find("hidden"); h != it->end() && h->is_boolean()) state.hidden = h->get<bool>();
    if (auto f = it->find("from"); f != it->end() && f->is_string()) state.from_version = f->get<std::string>();
    return state;
}

// ---- the old process ----

SuccessorWait::SuccessorWait(int listen_fd, std::string path, HandoverState state)
    : listen_fd_(listen_fd), path_(std::move(path)), state_(std::move(state)) {}

SuccessorWait::SuccessorWait(SuccessorWait&& other) noexcept
    : listen_fd_(std::exchange(other.listen_fd_, -1)),
      conn_fd_(std::exchange(other.conn_fd_, -1)),
      path_(std::move(other.path_)),
      state_(std::move(other.state_)),
      socket_inode_(other.socket_inode_),
      successor_pid_(other.successor_pid_),
      proved_(other.proved_) {}

SuccessorWait::~SuccessorWait() { close_all(); }

void SuccessorWait::close_all() {
    if (listen_fd_ >= 0) {
        // Our socket file goes with us, unless a new instance has put its own at the path.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_ino) == socket_inode_)
            ::unlink(path_.c_str());
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    if (conn_fd_ >= 0) {
        ::close(conn_fd_);
        conn_fd_ = -1;
    }
}

Result<SuccessorWait> SuccessorWait::open(const std::string& socket_path, HandoverState state) {
    sockaddr_un addr{};
    if (!local_address(addr, socket_path)) return fail(std::string("socket path too long: ") + socket_path);
    const int fd = local_stream_socket();
    if (fd < 0) return fail(last_os_error());
    ::unlink(socket_path.c_str());  // a leftover of an instance that has ended
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        const std::string err = last_os_error();
        ::close(fd);
        return fail(err);
    }
    SuccessorWait wait(fd, socket_path, std::move(state));
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) wait.socket_inode_ = static_cast<unsigned long long>(st.st_ino);
    return wait;
}

// Takes one connection: a new instance of ours that greets as a successor gets the state.
bool SuccessorWait::accept_one() {
    const int conn = ::accept(listen_fd_, nullptr, nullptr);
    if (conn < 0) return false;
    ::fcntl(conn, F_SETFD, FD_CLOEXEC);
    const LocalPeer peer = local_peer(conn);
    if (peer.same_user) {
        const auto line = read_line_until(conn, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (line && *line == kHello && send_line(conn, to_compact(handover_message(state_)))) {
            conn_fd_ = conn;
            successor_pid_ = peer.pid;
            return true;
        }
    }
    ::close(conn);
    return false;
}

Proof SuccessorWait::wait(std::chrono::milliseconds deadline, const std::function<bool()>& started_ended) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (conn_fd_ < 0) {
        if (started_ended && started_ended()) {
            // The process we started may have handed over to a new instance before it ended
            // (macOS `open`); a connection already queued still counts.
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && accept_one()) break;
            return Proof::ended;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Proof::silent;
        pollfd p{listen_fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r > 0) accept_one();
    }
    bool ended = false;
    while (true) {
        const auto line = read_line_until(conn_fd_, until, &ended);
        if (line && *line == kProved) {
            proved_ = true;
            return Proof::proved;
        }
        if (!line) return ended ? Proof::ended : Proof::silent;
    }
}

void SuccessorWait::end_unproved_successor() {
    if (proved_ || successor_pid_ <= 0) return;
    const auto pid = static_cast<pid_t>(successor_pid_);
    if (::kill(pid, SIGKILL) != 0) return;
    // Gone once the process id no longer names a live process (it is not our child, so we cannot
    // wait for it; its parent reaps it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- the new process ----

std::optional<PredecessorLink> PredecessorLink::meet(const std::string& socket_path, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    if (!local_address(addr, socket_path)) return std::nullopt;
    const int fd = local_stream_socket();
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !local_peer(fd).same_user ||
        !send_line(fd, kHello)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto line = read_line_until(fd, std::chrono::steady_clock::now() + timeout);
    const Json message = line ? Json::parse(*line, nullptr, false) : Json();
    auto state = read_handover_message(message);
    if (!state) {
        ::close(fd);
        return std::nullopt;
    }
    return PredecessorLink(fd, std::move(*state));
}

PredecessorLink::PredecessorLink(PredecessorLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(std::move(other.state_)) {}

PredecessorLink& PredecessorLink::operator=(PredecessorLink&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        state_ = std::move(other.state_);
    }
    return *this;
}

PredecessorLink::~PredecessorLink() {
    if (fd_ >= 0) ::close(fd_);
}

void PredecessorLink::prove() {
    if (fd_ < 0) return;
    (void)send_line(fd_, kProved);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tarnik
