#include "support/posix/spawn.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "support/os_error.hpp"

namespace tarnik {

SpawnPlan::SpawnPlan(short flags) {
    actions_made_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_made_ = posix_spawnattr_init(&attr_) == 0;
    if (!actions_made_ || !attr_made_) {
        note(ENOMEM);  // the only failure either init has
        return;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    note(posix_spawnattr_setsigdefault(&attr_, &defaults));
    sigset_t none;
    sigemptyset(&none);
    note(posix_spawnattr_setsigmask(&attr_, &none));
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    note(posix_spawnattr_setflags(&attr_, flags));
}

SpawnPlan::~SpawnPlan() {
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_made_) posix_spawnattr_destroy(&attr_);
}

void SpawnPlan::give(int fd, int child_fd) {
    // The child's copy is a dup2 of ours, so it is not close-on-exec; under
    // POSIX_SPAWN_CLOEXEC_DEFAULT a descriptor the file actions describe is one the child keeps
    // (posix_spawnattr_setflags(3)).
    if (actions_made_) note(posix_spawn_file_actions_adddup2(&actions_, fd, child_fd));
}

void SpawnPlan::open(int child_fd, const char* path, int oflag) {
    if (actions_made_) note(posix_spawn_file_actions_addopen(&actions_, child_fd, path, oflag, 0));
}

void SpawnPlan::keep_standard_streams(int first) {
#if defined(__APPLE__)
    // Without a file action naming them, POSIX_SPAWN_CLOEXEC_DEFAULT would close the standard
    // streams too; addinherit_np (posix_spawn_file_actions_addclose(3)) hands one over as it is.
    for (int fd = first; fd <= 2; ++fd)
        if (actions_made_ && ::fcntl(fd, F_GETFD) != -1) note(posix_spawn_file_actions_addinherit_np(&actions_, fd));
#else
    // They are not close-on-exec: the child inherits them as they are.
    (void)first;
#endif
}

Result<pid_t> SpawnPlan::spawn(const std::string& program, char* const argv[], char* const envp[], bool search_path) {
    if (error_ != 0) return fail(os_error_text(error_));
    pid_t pid = 0;
    const int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv, envp)
                               : ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv, envp);
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

}  // namespace tarnik
