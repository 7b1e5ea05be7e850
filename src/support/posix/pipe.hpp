#pragma once
// Pipes that no child of ours inherits. A descriptor that is close-on-exec only a moment after it
// exists can still be caught in that moment by a child another thread starts, and a child that
// holds a pipe's write end keeps its reader from ever seeing the end of input.
#include "support/fd.hpp"
#include "support/result.hpp"

namespace tarnik {

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// A pipe whose both ends are close-on-exec, and with `nonblocking` non-blocking, from birth
// (pipe2 on Linux). macOS has no pipe2: there the flags are set right after pipe(), and the window
// between the two is closed by how every child of ours starts: POSIX_SPAWN_CLOEXEC_DEFAULT (see
// support/posix/spawn.hpp) gives it only the descriptors it is handed by name. The error is the
// operating system's text.
Result<Pipe> cloexec_pipe(bool nonblocking = false);

}  // namespace tarnik
