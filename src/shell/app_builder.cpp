// The application's builder, and the start and end of the process around the shell.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "shell/app.hpp"
#include "shell/shell_app.hpp"

namespace tarnik {

void fatal(const std::string& what) {
    std::cerr << "error while running the TARNIK launcher: " << what << std::endl;
    std::_Exit(1);
}

AppBuilder& AppBuilder::single_instance(std::string identifier, SecondLaunchHandler handler) {
    parts_.instance_id = std::move(identifier);
    parts_.second_launch = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::start_check(StartCheck check) {
    parts_.start_check = std::move(check);
    return *this;
}

AppBuilder& AppBuilder::companion_launcher() {
    parts_.companion = true;
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    parts_.setup = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    parts_.window_event = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandInvoker invoker) {
    parts_.invoke = std::move(invoker);
    return *this;
}

AppBuilder& AppBuilder::exit_taken_over_by(std::function<bool()> takes_over) {
    parts_.exit_taken_over = std::move(takes_over);
    return *this;
}

AppBuilder& AppBuilder::before_exit(std::function<void()> last) {
    parts_.before_exit = std::move(last);
    return *this;
}

int AppBuilder::run(const AppConfig& config, int argc, char** argv) {
    // A second launch hands its arguments to the running instance and ends here, before any
    // window, tray icon or engine exists.
    SingleInstance guard;
    if (!parts_.instance_id.empty()) {
        std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (guard.acquire(parts_.instance_id, args) == SingleInstance::Outcome::handed_over) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    // An updated launcher's predecessor is alive and finishes its own install; otherwise an
    // install that did not end is finished or undone before anything else.
    if (guard.handover() == nullptr && parts_.start_check) {
        if (auto instead = parts_.start_check()) {
            guard.release();
            (*instead)();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    // The page's commands pass the watcher's slot on their way, and their answers on the way back.
    auto watch = std::make_shared<CommandWatchSlot>();
    parts_.states[typeid(CommandWatchSlot)] = watch;
    if (parts_.invoke)
        parts_.invoke = [watch, invoke = std::move(parts_.invoke)](ShellPort& shell, std::string_view name,
                                                                   const Json& args, Reply reply) {
            if (auto seen = watch->get(); seen && seen->called) seen->called(name, args);
            invoke(shell, name, args, [watch, name = std::string(name), reply = std::move(reply)](Result<Json> answer) {
                if (auto seen = watch->get(); seen && seen->answered) seen->answered(name, answer);
                reply(std::move(answer));
            });
        };
    // An updated launcher whose predecessor ran hidden in the tray, unattended, comes back the same way.
    AppConfig effective = config;
    if (const HandoverState* handover = guard.handover(); handover != nullptr && handover->hidden)
        effective.window.visible = false;
    const auto last = parts_.before_exit;
    const int status = run_shell(std::move(parts_), effective, guard, argc, argv);
    if (last) last();
    // The process ends here, from the UI thread, with nothing torn down: the engine reader, task
    // threads and the instance listener may still run, and each of them reaches into the
    // application (page events, replies, the second-launch handler). Destroying the application
    // and the toolkit first, as wxEntry does, would leave them a moment of freed memory; their
    // calls now land in an event queue that nobody runs any more. Nothing of theirs needs to
    // finish, and the engine learns of the end by the end of its input.
    // An updated launcher on trial quits in an orderly way: its predecessor keeps it.
    guard.say_goodbye();
    guard.release();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tarnik
