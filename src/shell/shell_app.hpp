#pragma once
// Between the application's builder and the shell that runs it.
#include <string>

#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace tarnik {

// Says what went wrong and ends the process with status 1.
[[noreturn]] void fatal(const std::string& what);

// Makes the shell's application object from `parts`, initialises the toolkit, shows the window
// and runs the event loop; returns the exit status the loop ended with.
int run_shell(AppBuilder::Parts parts, const AppConfig& config, SingleInstance& guard, int argc, char** argv);

}  // namespace tarnik
