#pragma once
// The companion-executable launcher: starts a program shipped beside our own executable with
// piped standard input, output and error, and delivers what it does as an ordered channel of
// events. Every descriptor is close-on-exec and the child is started with posix_spawn and an
// argument vector, never through a shell.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "support/result.hpp"

namespace tarnik {

struct StdoutLine {
    std::string bytes;
};  // one line, with its line end when it had one
struct StderrChunk {
    std::string bytes;
};
struct ProcessError {
    std::string text;
};
struct Terminated {
    int code;
    int signal;
};  // code is -1 when the child died of a signal

using ProcessEvent = std::variant<StdoutLine, StderrChunk, ProcessError, Terminated>;
using ProcessEvents = Channel<ProcessEvent>;

// The writing end of a child's standard input.
class ChildStdin {
public:
    virtual ~ChildStdin() = default;
    // Writes all of `bytes`, waiting while the pipe is full. The error is the operating system's
    // text, "{} (os error {})". A failed write never reaches the child later; if it failed after
    // part of `bytes` went out, every later write fails too.
    virtual Status write_all(std::string_view bytes) = 0;
};

// How long a write to a child waits for room in its full input pipe while the child takes none of
// it. A child that has stopped reading must not hold the caller (the UI thread, for the engine's
// commands) forever; the write then fails with kChildStdinStalled.
inline constexpr std::chrono::milliseconds kChildStdinTimeout = std::chrono::seconds(5);
// The failure of a write the child took none of, or only part of, within the stall limit; every
// later write of a cut line fails with it too.
inline constexpr std::string_view kChildStdinStalled = "the child stopped reading its input";

// A standard output line longer than this (without its line end) is not delivered: its bytes are
// dropped as they come, so an endless line costs no more memory than this.
inline constexpr std::size_t kMaxStdoutLine = 1u << 20;

// What the event channel may hold, in bytes of output, before the reading thread waits for the
// receiver: a child that floods its output is slowed down to the receiver's pace by its own
// full pipe.
inline constexpr std::size_t kProcessEventsCapacity = 1u << 20;

struct SpawnedChild {
    std::unique_ptr<ChildStdin> stdin_writer;
    std::shared_ptr<ProcessEvents> events;  // closed after Terminated
    int pid = 0;
};

// Directory holding the running executable, or the operating system's error.
Result<std::string> current_exe_dir();
Result<std::string> current_exe_path();

// A command for the companion executable `name` beside our own executable.
struct SidecarCommand {
    std::string program;  // absolute path
    std::vector<std::string> args;
};
Result<SidecarCommand> sidecar_command(std::string_view name);

// Starts the command with all three standard streams piped. Output lines are delivered whole,
// in order (a line over kMaxStdoutLine is dropped, with a ProcessError); the child is reaped when
// it ends. Writes to its input give up when the pipe has had no room for `stdin_timeout`.
Result<SpawnedChild> spawn_piped(const SidecarCommand& command,
                                 std::chrono::milliseconds stdin_timeout = kChildStdinTimeout);

// How a detached program ended: its exit code, or -1 and the signal that ended it.
using DetachedExit = std::function<void(int code, int signal)>;

// Starts `program` (looked up on PATH when it has no slash) detached from us: no pipes, no
// descriptors of ours, not waited for. Used for the browser opener. `on_exit`, when given, is
// called once from a thread of its own when the program has ended. `pid`, when given, receives
// the started program's process id.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, bool new_session,
                      DetachedExit on_exit = {}, int* pid = nullptr);

// Runs `program` (an absolute path) with our standard streams and waits for it to end: its exit
// code, or -1 when a signal ended it. It starts as the engine does: default signal handling, an
// empty signal mask, and none of our other descriptors. With `stdin_fd`, the child reads that
// open file as its standard input instead of ours.
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args, int stdin_fd = -1);

}  // namespace tarnik
