#pragma once
// How the shell hands the page's commands to the app: by name, with the page's arguments, and an
// answer given exactly once. Which commands exist and what they do is the app's business.
#include <functional>
#include <string_view>

#include "ports/shell_port.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

using Reply = std::function<void(Result<Json>)>;

// Runs the command `name` with `args` for the page of `shell`; `reply` is called exactly once, on
// whichever thread finished the command.
using CommandInvoker = std::function<void(ShellPort& shell, std::string_view name, const Json& args, Reply reply)>;

}  // namespace tarnik
