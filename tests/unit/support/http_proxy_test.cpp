// The HTTP client's proxies: the route taken from libproxy's answer, and on Linux whole requests
// sent with the system's settings (the environment, GNOME's settings, a PAC file) through a real
// tinyproxy on loopback.
//
// libproxy reads the desktop's settings once per process, so each of those requests runs in a
// process of its own: http_proxy_probe, this file built with TARNIK_HTTP_PROXY_PROBE, started with
// the environment of its case and nothing else of ours.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/http.hpp"
#include "support/log.hpp"

#if defined(TARNIK_HTTP_PROXY_PROBE)

// http_proxy_probe URL CA_FILE TOTAL_TIMEOUT_MS: sends one GET (trusting CA_FILE unless it is
// empty) and prints "ok STATUS BODY" or "error TEXT", then every diagnostic logged, one per line.
int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::string logged;
    tarnik::set_log_sink([&](std::string_view message) { (logged += "log ") += std::string(message) + "\n"; });
    tarnik::HttpRequest request;
    request.url = argv[1];
    request.ca_file = argv[2];
    request.total_timeout = std::chrono::milliseconds(std::atol(argv[3]));
    const auto response = tarnik::http_send(request);
    if (response)
        std::printf("ok %ld %s\n", response->status, response->body.c_str());
    else
        std::printf("error %s\n", response.error().text.c_str());
    std::fputs(logged.c_str(), stdout);
    return 0;
}

#else

#include <gtest/gtest.h>

#include <vector>

#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "portable_fd.hpp"
#include "test_certificate.hpp"
#endif

namespace tarnik {
namespace {

using Kind = ProxyRoute::Kind;

TEST(HttpProxyRoute, TheFirstEntryTheClientCanUseIsTaken) {
    const struct {
        std::vector<std::string> answer;
        Kind kind;
        std::string proxy;
    } cases[] = {
        {{"direct://"}, Kind::direct, ""},
        {{"http://proxy.corp:3128"}, Kind::proxy, "http://proxy.corp:3128"},
        {{"HTTP://proxy.corp:3128"}, Kind::proxy, "http://proxy.corp:3128"},
        {{"http://user:p%40ss@proxy.corp:3128"}, Kind::proxy, "http://user:p%40ss@proxy.corp:3128"},
        // The proxy resolves the names for SOCKS 5; a bare socks:// is version 5.
        {{"socks5://127.0.0.1:1080"}, Kind::proxy, "socks5://127.0.0.1:1080"},
        {{"socks://127.0.0.1:1080"}, Kind::proxy, "socks5://127.0.0.1:1080"},
        {{"socks4://127.0.0.1:1080"}, Kind::proxy, "socks4://127.0.0.1:1080"},
        {{"socks4a://127.0.0.1:1080"}, Kind::proxy, "socks4a://127.0.0.1:1080"},
        // Entries the client cannot use are passed over, in order.
        {{"ftp://proxy:21", "rtsp://proxy:554", "https://proxy:443", "direct://"}, Kind::direct, ""},
        {{"wpad://", "pac+http://wpad/wpad.dat", "socks5://s:1080", "http://h:80"}, Kind::proxy, "socks5://s:1080"},
        {{"http://", "http://h:80"}, Kind::proxy, "http://h:80"},
        {{"proxy.corp:3128", "://x", "", "direct:"}, Kind::unset, ""},
        // Nothing usable leaves the client's own reading of the environment.
        {{}, Kind::unset, ""},
        {{"ftp://proxy:21"}, Kind::unset, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& entry : c.answer) shown += "[" + entry + "]";
        const ProxyRoute route = proxy_route(c.answer);
        EXPECT_EQ(route.kind, c.kind) << shown;
        EXPECT_EQ(route.proxy, c.proxy) << shown;
    }
}

#if defined(__linux__)

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarnik-proxy-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The absolute path of a program on the system's usual paths, or empty.
std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/libexec"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

using Environment = std::map<std::string, std::string>;

// A program of the test's, with exactly the environment given and its output (both streams) in
// a file. One still running when the test is done with it is ended and reaped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const Environment& env, const fs::path& output) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> entries;
        for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait(5s)) {
            ::kill(pid_, SIGKILL);
            (void)wait(5s);
        }
    }
    // Waits up to `limit` for the child to end: its exit code (-1 for a signal), or none.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end (at most a minute): its exit code and output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const Environment& env, const fs::path& output) {
    Child child(argv, env, output);
    const auto code = child.wait(60s);
    return {code.value_or(-2), read_file(output)};
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A loopback socket bound to a port of its own, listening or not; closed when done.
struct BoundSocket {
    int fd = -1;
    int port = 0;
    explicit BoundSocket(bool listening) {
        fd = testing::cloexec_socket(AF_INET, SOCK_STREAM);
        sockaddr_in addr = loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 8) != 0))
            throw std::runtime_error("cannot bind a loopback port");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    ~BoundSocket() { ::close(fd); }
};

bool accepts_connections(int port) {
    const int fd = testing::cloexec_socket(AF_INET, SOCK_STREAM);
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy on a loopback port of its own, in the foreground, logging every request it is sent.
class Tinyproxy {
public:
    Tinyproxy(const std::string& program, const fs::path& dir, const std::string& basic_auth = {}) {
        log_ = dir / "tinyproxy.log";
        // Its port is chosen by us, so one taken between the choice and tinyproxy's start is
        // chosen again.
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
            port_ = BoundSocket(false).port;
            write_file(dir / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                                   "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" + log_.string() +
                                                   "\"\nLogLevel Info\nMaxClients 20\nTimeout 30\n" +
                                                   (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n"));
            auto child = std::make_unique<Child>(
                std::vector<std::string>{program, "-d", "-c", (dir / "tinyproxy.conf").string()},
                Environment{{"PATH", "/usr/bin:/bin"}}, dir / "tinyproxy.out");
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (child->running() && !accepts_connections(port_) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            if (child->running() && accepts_connections(port_)) child_ = std::move(child);
        }
        if (!child_) throw std::runtime_error("tinyproxy did not start: " + read_file(dir / "tinyproxy.out"));
    }
    int port() const { return port_; }
    std::string log() const { return read_file(log_); }

private:
    fs::path log_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
struct TestCertificate {
    fs::path cert_file;
    fs::path key_file;
    explicit TestCertificate(const fs::path& dir) : cert_file(dir / "cert.pem"), key_file(dir / "key.pem") {
        testing::write_self_signed_certificate(cert_file, key_file);
    }
};

// The server the requests are for, on 127.0.0.1, plain or over TLS. It answers "arrived" to
// every path but /proxy.pac, which gets the PAC script set for it, and keeps the head of every
// request it was sent.
class Origin {
public:
    explicit Origin(const TestCertificate* tls) : listener_(true) {
        if (tls != nullptr) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_file(ctx_, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("cannot load the test certificate");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    int port() const { return listener_.port; }
    std::string url(const std::string& path) const {
        return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
    }
    void set_pac(std::string script) {
        const std::lock_guard lock(mutex_);
        pac_ = std::move(script);
    }
    // The heads of the requests for `path`, in the order they came.
    std::vector<std::string> heads(const std::string& path) const {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& head : heads_)
            if (head.starts_with("GET " + path + " ")) found.push_back(head);
        return found;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = testing::cloexec_accept(listener_.fd);
            if (conn < 0) continue;
            timeval tv{5, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = nullptr;
            if (ctx_ != nullptr) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, conn);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(conn);
                    continue;
                }
            }
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                             : static_cast<int>(::recv(conn, buf, sizeof buf, 0));
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                std::string body = "arrived";
                {
                    const std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                    if (head.starts_with("GET /proxy.pac ")) body = pac_;
                }
                const std::string out =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                if (ssl != nullptr)
                    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                else
                    (void)::send(conn, out.data(), out.size(), testing::kSendNoSignal);
            }
            if (ssl != nullptr) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ::close(conn);
        }
    }

    BoundSocket listener_;
    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::string pac_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A private session bus with dconf's settings in a scratch folder, as a GNOME session keeps them,
// written with gsettings.
class GnomeSettings {
public:
    GnomeSettings(const std::string& dbus_daemon, std::string gsettings, const fs::path& dir)
        : gsettings_(std::move(gsettings)), dir_(dir) {
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // Only the user's own database: none of this machine's system-wide settings or locks.
        write_file(dir / "dconf-profile", "user-db:user\n");
        env_ = {{"PATH", "/usr/bin:/bin"},
                {"HOME", dir.string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                {"DCONF_PROFILE", (dir / "dconf-profile").string()}};
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{dbus_daemon, "--session", "--nofork", "--nopidfile", "--print-address=1"}, env_,
            dir / "bus.out");
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string address;
        while (std::chrono::steady_clock::now() < until && bus_->running()) {
            const std::string out = read_file(dir / "bus.out");
            if (const auto end = out.find('\n'); end != std::string::npos && out.starts_with("unix:")) {
                address = out.substr(0, end);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (address.empty()) throw std::runtime_error("the session bus did not start: " + read_file(dir / "bus.out"));
        env_["DBUS_SESSION_BUS_ADDRESS"] = address;
    }
    // Sets a key and reads it back from a new process, so that it is known to be stored.
    void set(const std::string& schema, const std::string& key, const std::string& value) {
        const auto [code, out] = run({gsettings_, "set", schema, key, value}, env_, dir_ / "gsettings.out");
        ASSERT_EQ(code, 0) << "gsettings set " << schema << " " << key << ": " << out;
        const auto [read_code, stored] = run({gsettings_, "get", schema, key}, env_, dir_ / "gsettings.out");
        ASSERT_EQ(read_code, 0) << stored;
        ASSERT_NE(stored.find(value), std::string::npos)
            << schema << " " << key << " was not stored (dconf-service, dconf-gsettings-backend?): " << stored;
    }
    // What a process of this session sees: the bus, the settings, and a GNOME desktop as each
    // libproxy tells one (0.5 reads XDG_CURRENT_DESKTOP, 0.4 DESKTOP_SESSION).
    Environment session() const {
        Environment env = env_;
        env["XDG_CURRENT_DESKTOP"] = "GNOME";
        env["DESKTOP_SESSION"] = "gnome";
        return env;
    }

private:
    std::string gsettings_;
    fs::path dir_;
    Environment env_;
    std::unique_ptr<Child> bus_;
};

struct ProbeResult {
    std::string outcome;  // "ok 200 arrived" or "error TEXT"
    std::string output;   // all it wrote, libproxy's own messages included
};

// Sends one GET from a new process with exactly `env`.
ProbeResult probe(const fs::path& dir, const Environment& env, const std::string& url, const std::string& ca_file = {},
                  std::chrono::milliseconds total_timeout = 20s) {
    // A sanitized build's probe reads its sanitizer's settings (and suppressions) as the test does.
    Environment with = env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) with.emplace(name, value);
#if defined(TARNIK_PROBE_UBSAN_OPTIONS)
    with.emplace("UBSAN_OPTIONS", TARNIK_PROBE_UBSAN_OPTIONS);
#endif
    const auto [code, output] = run({TARNIK_HTTP_PROXY_PROBE_PATH, url, ca_file, std::to_string(total_timeout.count())},
                                    with, dir / "probe.out");
    EXPECT_EQ(code, 0) << "the probe did not finish: " << output;
    return {output.substr(0, output.find('\n')), output};
}

std::string replace_all(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// tinyproxy names itself in the Via header it adds: "Via: 1.1 HOSTNAME (tinyproxy/1.11.1)".
bool passed_through_tinyproxy(const std::string& head) {
    const auto via = head.find("\r\nVia: ");
    return via != std::string::npos && head.find("(tinyproxy/", via) < head.find("\r\n", via + 2);
}

// Where a request went, as the proxy and the server saw it.
enum class Went { through_proxy, direct, nowhere };

struct Expectation {
    Went went;
    std::string outcome;  // with {url} for the request's URL
};

// Checks what a request for `path` did: `outcome` from the probe, and where it went as the
// proxy's log (from `log_from` on: a tunnel's entry names only the host) and the server's record
// show it.
void expect_went(const Tinyproxy& proxy, std::size_t log_from, const Origin& origin, const std::string& path,
                 const ProbeResult& result, const Expectation& expected) {
    const std::string url = origin.url(path);
    EXPECT_EQ(result.outcome, replace_all(expected.outcome, {{"{url}", url}})) << result.output;
    const bool tls = url.starts_with("https:");
    const std::string origin_host = "127.0.0.1:" + std::to_string(origin.port());
    const std::string log = proxy.log().substr(log_from);
    const bool logged = log.find(tls ? "): CONNECT " + origin_host + " " : "): GET " + url + " ") != std::string::npos;
    const auto heads = origin.heads(path);
    switch (expected.went) {
        case Went::through_proxy:
            EXPECT_TRUE(logged) << "the proxy's log does not show the request:\n" << log;
            if (!tls) {
                ASSERT_EQ(heads.size(), 1u);
                EXPECT_TRUE(passed_through_tinyproxy(heads[0])) << heads[0];
            }
            break;
        case Went::direct:
            EXPECT_FALSE(logged) << log;
            ASSERT_EQ(heads.size(), 1u);
            EXPECT_FALSE(passed_through_tinyproxy(heads[0])) << heads[0];
            break;
        case Went::nowhere:
            EXPECT_FALSE(logged) << log;
            EXPECT_TRUE(heads.empty());
            break;
    }
}

const Expectation kArrived{Went::through_proxy, "ok 200 arrived"};
const Expectation kArrivedDirect{Went::direct, "ok 200 arrived"};
const Expectation kNotSent{Went::nowhere, "error error sending request for url ({url})"};

class HttpProxy : public ::testing::Test {
protected:
    void SetUp() override {
        tinyproxy_program_ = find_program("tinyproxy");
        if (tinyproxy_program_.empty()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy-bin)";
        fs::create_directories(scratch_.path / "proxy");
        proxy_ = std::make_unique<Tinyproxy>(tinyproxy_program_, scratch_.path / "proxy");
        certificate_ = std::make_unique<TestCertificate>(scratch_.path);
        http_ = std::make_unique<Origin>(nullptr);
        https_ = std::make_unique<Origin>(certificate_.get());
        values_ = {{"{proxy}", "http://127.0.0.1:" + std::to_string(proxy_->port())},
                   {"{proxy_port}", std::to_string(proxy_->port())},
                   {"{refusing}", "http://127.0.0.1:" + std::to_string(refusing_.port)},
                   {"{refusing_port}", std::to_string(refusing_.port)},
                   {"{pac}", http_->url("/proxy.pac")}};
    }

    std::string tinyproxy_program_;
    ScratchDir scratch_;
    BoundSocket refusing_{false};  // bound, never listening: every connection is refused
    std::unique_ptr<Tinyproxy> proxy_;
    std::unique_ptr<TestCertificate> certificate_;
    std::unique_ptr<Origin> http_;
    std::unique_ptr<Origin> https_;
    std::map<std::string, std::string> values_;
};

TEST_F(HttpProxy, TheProxyEnvironmentVariablesChooseTheRouteOfEachRequest) {
    const struct {
        const char* name;
        Environment env;
        bool https;
        bool trusted;
        Expectation expected;
    } cases[] = {
        {"no proxy set: direct", {}, false, true, kArrivedDirect},
        {"http_proxy carries an http request", {{"http_proxy", "{proxy}"}}, false, true, kArrived},
        {"https_proxy tunnels an https request", {{"https_proxy", "{proxy}"}}, true, true, kArrived},
        {"the tunnelled server's certificate is still checked",
         {{"https_proxy", "{proxy}"}},
         true,
         false,
         {Went::through_proxy, "error error sending request for url ({url})"}},
        {"https_proxy is not for http requests", {{"https_proxy", "{refusing}"}}, false, true, kArrivedDirect},
        {"no_proxy exempts the host",
         {{"http_proxy", "{proxy}"}, {"no_proxy", "127.0.0.1"}},
         false,
         true,
         kArrivedDirect},
        {"no_proxy exempts the host for https too",
         {{"https_proxy", "{refusing}"}, {"no_proxy", "localhost,127.0.0.1"}},
         true,
         true,
         kArrivedDirect},
        {"no_proxy for another host leaves the proxy",
         {{"http_proxy", "{proxy}"}, {"no_proxy", "example.test"}},
         false,
         true,
         kArrived},
        // What libproxy does not read is still followed: all_proxy, and a proxy written without
        // its scheme.
        {"all_proxy is still used", {{"all_proxy", "{proxy}"}}, false, true, kArrived},
        {"all_proxy keeps its no_proxy exceptions",
         {{"ALL_PROXY", "{refusing}"}, {"no_proxy", "127.0.0.1"}},
         false,
         true,
         kArrivedDirect},
        {"http_proxy without a scheme is still used",
         {{"http_proxy", "127.0.0.1:{proxy_port}"}},
         false,
         true,
         kArrived},
        {"a proxy that refuses the connection: not sent", {{"http_proxy", "{refusing}"}}, false, true, kNotSent},
        {"a refusing proxy for https: not sent", {{"https_proxy", "{refusing}"}}, true, true, kNotSent},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env{{"PATH", "/usr/bin:/bin"}, {"HOME", scratch_.path.string()}};
        for (const auto& [k, v] : c.env) env[k] = replace_all(v, values_);
        const Origin& origin = c.https ? *https_ : *http_;
        const std::string path = "/env-" + std::to_string(++n);
        const auto log_from = proxy_->log().size();
        const auto result =
            probe(scratch_.path, env, origin.url(path), c.trusted ? certificate_->cert_file.string() : "");
        expect_went(*proxy_, log_from, origin, path, result, c.expected);
    }
}

TEST_F(HttpProxy, GnomesProxySettingsChooseTheRouteOfEachRequest) {
    const std::string dbus_daemon = find_program("dbus-daemon");
    const std::string gsettings = find_program("gsettings");
    if (dbus_daemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus-daemon)";
    if (gsettings.empty()) GTEST_SKIP() << "gsettings is not installed (Debian package libglib2.0-bin)";
    if (find_program("dconf-service").empty())
        GTEST_SKIP() << "dconf-service is not installed (Debian package dconf-service)";
    const std::string to_tinyproxy = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:{proxy_port}\"; }";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;  // "schema key" and value
        std::string pac;
        bool https;
        Expectation expected;
    } cases[] = {
        {"manual: the http proxy",
         {{"org.gnome.system.proxy mode", "'manual'"},
          {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
          {"org.gnome.system.proxy.http port", "{proxy_port}"}},
         "",
         false,
         kArrived},
        {"manual: the https proxy tunnels https",
         {{"org.gnome.system.proxy mode", "'manual'"},
          {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
          {"org.gnome.system.proxy.http port", "{refusing_port}"},
          {"org.gnome.system.proxy.https host", "'127.0.0.1'"},
          {"org.gnome.system.proxy.https port", "{proxy_port}"}},
         "",
         true,
         kArrived},
        {"manual: an ignored host goes direct",
         {{"org.gnome.system.proxy mode", "'manual'"},
          {"org.gnome.system.proxy ignore-hosts", "['example.test', '127.0.0.0/8']"},
          {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
          {"org.gnome.system.proxy.http port", "{refusing_port}"}},
         "",
         false,
         kArrivedDirect},
        {"manual: a proxy that refuses the connection",
         {{"org.gnome.system.proxy mode", "'manual'"},
          {"org.gnome.system.proxy.http host", "'127.0.0.1'"},
          {"org.gnome.system.proxy.http port", "{refusing_port}"}},
         "",
         false,
         kNotSent},
        {"auto: the PAC file's proxy",
         {{"org.gnome.system.proxy mode", "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "'{pac}'"}},
         to_tinyproxy,
         false,
         kArrived},
        {"auto: the PAC file's proxy for https",
         {{"org.gnome.system.proxy mode", "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "'{pac}'"}},
         to_tinyproxy,
         true,
         kArrived},
        {"auto: a PAC file that says DIRECT",
         {{"org.gnome.system.proxy mode", "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "'{pac}'"}},
         "function FindProxyForURL(url, host) { return \"DIRECT\"; }",
         false,
         kArrivedDirect},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch_.path / ("gnome-" + std::to_string(++n));
        GnomeSettings settings(dbus_daemon, gsettings, dir);
        // The loopback addresses are ignored unless told otherwise.
        ASSERT_NO_FATAL_FAILURE(settings.set("org.gnome.system.proxy", "ignore-hosts", "@as []"));
        for (const auto& [where, value] : c.settings) {
            const auto space = where.find(' ');
            ASSERT_NO_FATAL_FAILURE(
                settings.set(where.substr(0, space), where.substr(space + 1), replace_all(value, values_)));
        }
        http_->set_pac(replace_all(c.pac, values_));
        const Origin& origin = c.https ? *https_ : *http_;
        const std::string path = "/gnome-" + std::to_string(n);
        const auto log_from = proxy_->log().size();
        const auto result = probe(dir, settings.session(), origin.url(path), certificate_->cert_file.string());
        expect_went(*proxy_, log_from, origin, path, result, c.expected);
    }
}

TEST_F(HttpProxy, CredentialsInTheProxysUrlReachTheProxyAndAreNeverShown) {
    fs::create_directories(scratch_.path / "auth");
    const Tinyproxy guarded(tinyproxy_program_, scratch_.path / "auth", "tarnik pw-7Hq2Zx");
    const std::string at = "127.0.0.1:" + std::to_string(guarded.port());
    const struct {
        const char* name;
        std::string proxy;
        std::string outcome;
        Went went;
    } cases[] = {
        {"the right password", "http://tarnik:pw-7Hq2Zx@" + at, "ok 200 arrived", Went::through_proxy},
        {"no password: the proxy refuses", "http://" + at, "ok 407", Went::nowhere},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/auth-" + std::to_string(++n);
        const auto result =
            probe(scratch_.path, {{"PATH", "/usr/bin:/bin"}, {"http_proxy", c.proxy}}, http_->url(path));
        EXPECT_TRUE(result.outcome.starts_with(c.outcome)) << result.output;
        const auto heads = http_->heads(path);
        ASSERT_EQ(heads.size(), c.went == Went::through_proxy ? 1u : 0u);
        if (!heads.empty()) {
            EXPECT_TRUE(passed_through_tinyproxy(heads[0])) << heads[0];
        }
        EXPECT_EQ(result.output.find("pw-7Hq2Zx"), std::string::npos) << result.output;
    }
    // A failure names the request's URL only.
    const auto refused = probe(scratch_.path,
                               {{"PATH", "/usr/bin:/bin"},
                                {"http_proxy", "http://tarnik:pw-7Hq2Zx@127.0.0.1:" + std::to_string(refusing_.port)}},
                               http_->url("/auth-refused"));
    EXPECT_EQ(refused.outcome, "error error sending request for url (" + http_->url("/auth-refused") + ")");
    EXPECT_EQ(refused.output.find("pw-7Hq2Zx"), std::string::npos) << refused.output;
}

// libproxy bounds nothing it does: a PAC file's server that accepts and never answers must not
// hold the request past its own limit.
TEST_F(HttpProxy, ALookupThatOutlastsTheTimeLimitEndsTheRequestAsNotSent) {
    const std::string dbus_daemon = find_program("dbus-daemon");
    const std::string gsettings = find_program("gsettings");
    if (dbus_daemon.empty() || gsettings.empty() || find_program("dconf-service").empty())
        GTEST_SKIP() << "dbus-daemon, gsettings or dconf-service is not installed";
    const BoundSocket silent(true);  // listening, never accepting: a connection that never answers
    GnomeSettings settings(dbus_daemon, gsettings, scratch_.path / "gnome");
    ASSERT_NO_FATAL_FAILURE(settings.set("org.gnome.system.proxy", "ignore-hosts", "@as []"));
    ASSERT_NO_FATAL_FAILURE(settings.set("org.gnome.system.proxy", "mode", "'auto'"));
    ASSERT_NO_FATAL_FAILURE(settings.set("org.gnome.system.proxy", "autoconfig-url",
                                         "'http://127.0.0.1:" + std::to_string(silent.port) + "/proxy.pac'"));
    const std::string path = "/stuck-lookup";
    const auto result = probe(scratch_.path, settings.session(), http_->url(path), {}, 1500ms);
    EXPECT_EQ(result.outcome, "error error sending request for url (" + http_->url(path) + ")") << result.output;
    EXPECT_TRUE(http_->heads(path).empty());
}

#endif  // __linux__

}  // namespace
}  // namespace tarnik

#endif  // TARNIK_HTTP_PROXY_PROBE
