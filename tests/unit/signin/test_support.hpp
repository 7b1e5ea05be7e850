#pragma once
// Helpers for the sign-in tests: raw loopback sockets, a minimal HTTP reader, and the local
// stand-in program started on free ports.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable_fd.hpp"
#include "support/process.hpp"

namespace tarnik::test {

// A TCP socket on a free port of 127.0.0.1 (close-on-exec), listening when `backlog` > 0; -1 when
// it cannot be made. `port` receives the port.
inline int bound_loopback(std::uint16_t& port, int backlog) {
    const int fd = testing::cloexec_socket(AF_INET, SOCK_STREAM);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A blocking TCP connection to 127.0.0.1:port (close-on-exec), or -1.
inline int connect_loopback(std::uint16_t port) {
    const int fd = testing::cloexec_socket(AF_INET, SOCK_STREAM);
    if (fd < 0) return -1;
    timeval tv{};
    tv.tv_sec = 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), testing::kSendNoSignal);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes (or 10 s pass).
inline std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

inline RawResponse parse_response(const std::string& raw) {
    RawResponse r;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        const auto eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
        pos = eol + 2;
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

// One request on its own connection, written exactly as given, and the whole answer.
inline RawResponse raw_exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_text(fd, request);
    const std::string raw = read_all(fd);
    ::close(fd);
    return parse_response(raw);
}

inline RawResponse raw_get(std::uint16_t port, const std::string& target) {
    return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The value of `key` in a URL's query, percent-decoding left to the caller.
inline std::optional<std::string> query_param(std::string_view url, std::string_view key) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// A loopback port bound but not listening, held until this goes: a connection to it is refused,
// and no other program can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort() { fd_ = bound_loopback(port_, 0); }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnik-signin-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// tarnik-devstack on ports the system picks, stopped with SIGTERM when this goes away.
class DevStack {
public:
    explicit DevStack(std::vector<std::string> extra_args = {}) {
        SidecarCommand command{TARNIK_DEVSTACK, {"--auth-port", "0", "--update-port", "0", "--exit-with-stdin"}};
        for (auto& a : extra_args) command.args.push_back(std::move(a));
        auto child = spawn_piped(command);
        if (!child) {
            error_ = child.error();
            return;
        }
        child_ = std::move(*child);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((auth_port_ == 0 || update_port_ == 0) && std::chrono::steady_clock::now() < deadline) {
            bool timed_out = false;
            auto event = child_.events->receive_for(std::chrono::milliseconds(500), timed_out);
            if (!event) {
                if (timed_out) continue;
                break;
            }
            if (const auto* line = std::get_if<StdoutLine>(&*event)) {
                const auto port_of = [&](std::string_view prefix) -> std::uint16_t {
                    if (!line->bytes.starts_with(prefix)) return 0;
                    return static_cast<std::uint16_t>(std::stoi(line->bytes.substr(prefix.size())));
                };
                if (auto p = port_of("auth http://127.0.0.1:")) auth_port_ = p;
                if (auto p = port_of("update http://127.0.0.1:")) update_port_ = p;
            } else if (const auto* err = std::get_if<StderrChunk>(&*event)) {
                error_ += err->bytes;
            }
        }
    }
    ~DevStack() {
        if (child_.pid <= 0) return;
        ::kill(child_.pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            bool timed_out = false;
            if (!child_.events->receive_for(std::chrono::milliseconds(200), timed_out) && !timed_out) return;
        }
        ::kill(child_.pid, SIGKILL);
    }
    // Sends SIGTERM and waits for the program to end; its exit status, or -1.
    int stop() {
        if (child_.pid <= 0) return -1;
        ::kill(child_.pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            bool timed_out = false;
            auto event = child_.events->receive_for(std::chrono::milliseconds(200), timed_out);
            if (!event && !timed_out) break;
            if (event)
                if (const auto* t = std::get_if<Terminated>(&*event)) {
                    child_.pid = 0;
                    return t->code;
                }
        }
        return -1;
    }
    bool ready() const { return auth_port_ != 0 && update_port_ != 0; }
    const std::string& error() const { return error_; }
    std::uint16_t auth_port() const { return auth_port_; }
    std::uint16_t update_port() const { return update_port_; }
    std::string auth_url() const { return "http://127.0.0.1:" + std::to_string(auth_port_); }

private:
    SpawnedChild child_;
    std::uint16_t auth_port_ = 0, update_port_ = 0;
    std::string error_;
};

}  // namespace tarnik::test
