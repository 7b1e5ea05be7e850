#pragma once
// How every child of ours starts: with posix_spawn and an argument vector, never through a shell;
// with the default handling of SIGPIPE (which we ignore) and an empty signal mask; and holding
// only the descriptors it is handed here. On Linux every other descriptor of ours is close-on-exec
// from birth. On macOS, where a pipe or socket is made close-on-exec a moment after it exists,
// POSIX_SPAWN_CLOEXEC_DEFAULT (posix_spawnattr_setflags(3)) closes in the child every descriptor
// the file actions do not name, so one another thread has just opened cannot slip through.
#include <spawn.h>
#include <sys/types.h>

#include <string>

#include "support/result.hpp"

namespace tarnik {

class SpawnPlan {
public:
    // `flags`: more posix_spawnattr flags, such as POSIX_SPAWN_SETSID.
    explicit SpawnPlan(short flags = 0);
    ~SpawnPlan();
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // The child gets our `fd` as its `child_fd`; ours stays close-on-exec.
    void give(int fd, int child_fd);
    // The child's `child_fd` is `path` opened with `oflag`.
    void open(int child_fd, const char* path, int oflag);
    // The child keeps our standard streams from `first` on, as they are. A stream we do not have
    // open is not named.
    void keep_standard_streams(int first = 0);

    // Starts `program` (looked up on PATH with `search_path`, else a path) with `argv` (argv[0]
    // first, ending in a null pointer) and the environment `envp`. The error is the operating
    // system's text, also for a failure while the plan was made.
    Result<pid_t> spawn(const std::string& program, char* const argv[], char* const envp[], bool search_path = false);

private:
    void note(int rc) {
        if (rc != 0 && error_ == 0) error_ = rc;
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actions_made_ = false, attr_made_ = false;
    int error_ = 0;  // the first failure while the plan was made
};

}  // namespace tarnik
