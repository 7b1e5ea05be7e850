#pragma once
// The commands the page may call, and the dispatch that checks their arguments before any
// handler runs.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "ports/command.hpp"
#include "ports/shell_port.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

enum class ArgKind { text, optional_text };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandContext {
    EngineState& engine;
    ShellPort& shell;
};

// Argument values in the order of the command's specs; a missing or null optional is nullopt.
using Args = std::vector<std::optional<std::string>>;
using CommandBody = std::function<Result<Json>(CommandContext&, const Args&)>;

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    bool async = false;
    CommandBody body;
    // The core logs this command's outcome itself (an update check, an install, a sign-in): a
    // failure is not logged again here.
    bool logs_its_outcome = false;
};

// The launcher's table.
std::span<const Command> command_table();

// Checks `args` against the command's specs; the error is the dispatch's own text naming the
// first failing argument.
Result<Args> check_args(const Command& command, const Json& args);

// Finds the command, checks its arguments and runs it: synchronous bodies before this returns,
// asynchronous ones on a task of their own. `reply` is called exactly once, on the thread that
// finished the body.
void dispatch(std::span<const Command> table, CommandContext& ctx, std::string_view name, const Json& args,
              Reply reply);

}  // namespace tarnik
