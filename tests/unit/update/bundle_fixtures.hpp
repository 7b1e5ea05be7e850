#pragma once
// Shared by the bundle replacement fault tests: a scratch running bundle, a description of what
// lies on disk, and a child process that runs the replacement and can be killed at any step.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ports/handover.hpp"
#include "test_only.hpp"
#include "update/apply.hpp"
#include "update/state_file.hpp"
#include "update_fixtures.hpp"

namespace tarnik::testing {

inline const char* step_name(ApplyStep s) {
    switch (s) {
        case ApplyStep::write_archive:
            return "write_archive";
        case ApplyStep::record_install:
            return "record_install";
        case ApplyStep::record_swap:
            return "record_swap";
        case ApplyStep::record_trial:
            return "record_trial";
        case ApplyStep::trial:
            return "trial";
        case ApplyStep::forget_install:
            return "forget_install";
        case ApplyStep::record_failed:
            return "record_failed";
        case ApplyStep::clear_extraction:
            return "clear_extraction";
        case ApplyStep::create_extraction:
            return "create_extraction";
        case ApplyStep::unpack:
            return "unpack";
        case ApplyStep::find_bundle:
            return "find_bundle";
        case ApplyStep::flush_new_bundle:
            return "flush_new_bundle";
        case ApplyStep::clear_backup:
            return "clear_backup";
        case ApplyStep::exchange:
            return "exchange";
        case ApplyStep::keep_old_as_backup:
            return "keep_old_as_backup";
        case ApplyStep::move_aside:
            return "move_aside";
        case ApplyStep::move_in:
            return "move_in";
        case ApplyStep::flush_swap:
            return "flush_swap";
        case ApplyStep::remove_extraction:
            return "remove_extraction";
        case ApplyStep::remove_archive:
            return "remove_archive";
        case ApplyStep::remove_backup:
            return "remove_backup";
        case ApplyStep::stop_engine:
            return "stop_engine";
        case ApplyStep::relaunch:
            return "relaunch";
        case ApplyStep::await_proof:
            return "await_proof";
        case ApplyStep::restore:
            return "restore";
        case ApplyStep::move_failed_aside:
            return "move_failed_aside";
        case ApplyStep::move_back:
            return "move_back";
        case ApplyStep::remove_failed:
            return "remove_failed";
        case ApplyStep::recover:
            return "recover";
    }
    return "?";
}

// A running bundle <root>/Applications/TARNIK.app ("old launcher" plus a file only the old
// version has) and a temporary folder <root>/tmp; process id 4242 names the update's files.
struct ScratchBundle {
    fs::path root;
    fs::path apps = root / "Applications";
    fs::path bundle = apps / "TARNIK.app";
    fs::path exe = bundle / "Contents" / "MacOS" / "tarnik-launcher";
    fs::path tmp = root / "tmp";
    fs::path archive_file = tmp / "halvorin-update-4242.tar.gz";
    fs::path extract_dir = apps / ".halvorin-update-4242";
    fs::path backup = apps / "TARNIK.app.old";

    explicit ScratchBundle(fs::path r) : root(std::move(r)) {}

    void install_old() const {
        write_file(exe, "old launcher");
        write_file(bundle / "Contents" / "Resources" / "old-only", "x");
        fs::create_directories(tmp);
    }

    // A .tar.gz holding TARNIK.app with "new launcher"; `extra` adds files inside the bundle.
    std::string new_archive(const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
        static int made = 0;
        const fs::path stage = root / ("stage-" + std::to_string(++made));
        write_file(stage / "TARNIK.app" / "Contents" / "MacOS" / "tarnik-launcher", "new launcher");
        write_file(stage / "TARNIK.app" / "Contents" / "Resources" / "new-only", "y");
        for (const auto& [path, content] : extra) write_file(stage / "TARNIK.app" / path, content);
        const fs::path out = root / ("stage-" + std::to_string(made) + ".tar.gz");
        std::string bytes = tar_gz(stage, {"TARNIK.app"}, out);
        fs::remove_all(stage);
        fs::remove(out);
        return bytes;
    }

    // "old" or "new" for a whole bundle of that version at `at`, "-" for nothing, "partial" for
    // anything else.
    static std::string version_at(const fs::path& at) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(at, ec))) return "-";
        const std::string exe_text = read_file(at / "Contents" / "MacOS" / "tarnik-launcher");
        if (exe_text == "old launcher" && fs::exists(at / "Contents" / "Resources" / "old-only", ec)) return "old";
        if (exe_text == "new launcher" && fs::exists(at / "Contents" / "Resources" / "new-only", ec)) return "new";
        return "partial";
    }

    // What the update has left: "archive=<yes|->  extraction=<-|empty|old|new|...>  bundle=<...>
    // backup=<...>", the extraction folder described by the version of its TARNIK.app, or by its
    // entries when it holds no such bundle.
    std::string disk() const {
        std::error_code ec;
        std::string extraction = "-";
        if (fs::is_directory(extract_dir, ec)) {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(extract_dir, ec)) names.insert(e.path().filename().string());
            if (names.empty())
                extraction = "empty";
            else if (names == std::set<std::string>{"TARNIK.app"})
                extraction = version_at(extract_dir / "TARNIK.app");
            else {
                extraction.clear();
                for (const auto& n : names) extraction += (extraction.empty() ? "" : ",") + n;
            }
        }
        return "archive=" + std::string(fs::exists(fs::symlink_status(archive_file, ec)) ? "yes" : "-") +
               " extraction=" + extraction + " bundle=" + version_at(bundle) + " backup=" + version_at(backup);
    }

    ApplyEnvironment env(std::vector<std::string>& calls) const {
        return ApplyEnvironment{
            .executable = exe.string(),
            .temp_dir = tmp,
            .pid = 4242,
            .release_instance_guard = [&calls] { calls.push_back("release guard"); },
            .relaunch =
                [&calls](const fs::path& b) {
                    calls.push_back("relaunch " + b.string());
                    return Status{};
                },
            .exit_now = [&calls] { calls.push_back("exit"); },
        };
    }
};

// How a child process that ran the replacement ended.
struct ChildRun {
    std::vector<std::string> steps;  // the steps it reached, in order
    std::string outcome;             // "killed", "exited" (after relaunch), "error: <text>", or what went wrong
    long pid = 0;                    // the child's process id
    bool recovered = false;          // it took the guard back, restarted the engine, showed the window
};

struct ChildOptions {
    std::optional<ApplyStep> kill_before = std::nullopt;  // SIGKILL the child when it reaches this step
    bool exchange = true;                                 // false: the two renames only
    bool unprivileged = false;                            // as root, run as "nobody" (the tree is handed over first)
    std::function<void(ApplyStep)> at_step = {};          // runs in the child before each step
    bool own_pid = false;                                 // name the update's files by the child's process id, not 4242
    std::optional<Proof> proof = std::nullopt;            // what the new instance shows; none: not waited for
    std::string proved_as = "0.1.112";                    // the version a proof names
    std::optional<TrialOutcome> trial = std::nullopt;     // how the trial ends; none: no trial
    const StateFile* state = nullptr;                     // the state file the child records in
};

namespace detail {
inline void write_line(int fd, const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(fd, out.data(), out.size());
}
}  // namespace detail

// Runs the replacement of `where`'s bundle by `archive` in a child process, as the launcher would
// (relaunch and exit are reported, not done), and kills it with SIGKILL from here when it reaches
// `options.kill_before`. Nullopt when the child could not be set up (no unprivileged user).
inline std::optional<ChildRun> run_apply_in_child(const ScratchBundle& where, const std::string& archive,
                                                  const ChildOptions& options) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (options.unprivileged) {
        if (::geteuid() != 0) {
            uid = ::geteuid();
            gid = ::getegid();
        } else {
            if (const passwd* pw = ::getpwnam("nobody")) uid = pw->pw_uid, gid = pw->pw_gid;
            ::lchown(where.root.c_str(), uid, gid);
            for (const auto& e : fs::recursive_directory_iterator(where.root)) ::lchown(e.path().c_str(), uid, gid);
        }
    }
    int fds[2];
    if (cloexec_pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        if (options.unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            detail::write_line(out, "setup failed");
            ::_exit(3);
        }
        std::vector<std::string> unused;
        ApplyEnvironment env = where.env(unused);
        env.release_instance_guard = nullptr;
        env.relaunch = [](const fs::path&) { return Status{}; };
        env.exit_now = [out] {
            detail::write_line(out, "exited");
            ::_exit(0);
        };
        if (!options.exchange) env.exchange = nullptr;
        if (options.proof)
            env.await_proof = [proof = *options.proof, version = options.proved_as](std::chrono::milliseconds) {
                return ProofResult{proof, version};
            };
        if (options.trial) env.trial = [trial = *options.trial](std::chrono::milliseconds) { return trial; };
        env.state = options.state;
        env.quit_now = [out] {
            detail::write_line(out, "quit");
            ::_exit(0);
        };
        env.recover = [out] { detail::write_line(out, "recovered"); };
        env.new_version = "0.1.112";
        env.running_version = "0.1.111";
        if (options.own_pid) env.pid = ::getpid();
        env.before_step = [&](ApplyStep s) {
            detail::write_line(out, std::string("step ") + step_name(s));
            if (options.at_step) options.at_step(s);
            if (options.kill_before == s) {
                detail::write_line(out, "waiting");
                for (;;) ::pause();
            }
        };
        const Status r = apply_update_in(archive, env);
        detail::write_line(out, r ? "returned" : "error: " + r.error());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildRun run;
    run.pid = pid;
    std::string pending;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            if (line.starts_with("step "))
                run.steps.push_back(line.substr(5));
            else if (line == "waiting")
                ::kill(pid, SIGKILL);
            else if (line == "recovered")
                run.recovered = true;
            else
                run.outcome = line;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) run.outcome = "killed";
    if (run.outcome == "setup failed") return std::nullopt;
    return run;
}

}  // namespace tarnik::testing
