#pragma once
// The asynchronous task runtime: every task gets its own detached thread. Tasks here block on
// I/O (HTTP, a pipe, a dialog, a child process), so a thread each is both the simplest and the
// fairest scheduler, and nothing limits how many run at once.
#include <functional>
#include <string>

namespace tarnik {

// Starts `task` on a new thread. On failure to create the thread, returns the runtime's text.
std::string spawn_task(std::function<void()> task);

}  // namespace tarnik
