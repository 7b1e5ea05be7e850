// The TARNIK launcher: assembly in the order the start-up needs it.
#include <unistd.h>

#include <csignal>
#include <string>

#include "app/command_table.hpp"
#include "app/launcher/setup.hpp"
#include "app/login_item.hpp"
#include "app/window_handlers.hpp"
#include "config/shell_config.hpp"
#include "engine/engine.hpp"
#include "shell/app.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/log_file.hpp"
#include "tarnik/build_settings.hpp"
#include "update/update_quit.hpp"

int main(int argc, char** argv) {
    using namespace tarnik;
    // The log first, so that whatever follows can tell a support person what happened. Without a
    // home there is no folder for it, and the launcher runs on without a log.
    start_file_log();
    log_info("launcher " + std::string(kAppVersion) + " started (pid " + std::to_string(::getpid()) + ")");
    // A write to an engine that has gone must fail with an error, not end the launcher.
    std::signal(SIGPIPE, SIG_IGN);
    auto engine = std::make_shared<EngineState>();
    AppBuilder app;
    // A start at login opens no window over the user's desktop (unless the user must act), and
    // the login record starting a launcher that already runs changes nothing.
    const bool at_login = started_at_login(argc, argv);
    app.single_instance(std::string(kAppIdentifier),
                        [](App& a, const SecondLaunchInfo& info) {
                            if (!started_at_login(info.args)) on_second_launch(a);
                        })
        .start_check(finish_unfinished_update)
        .companion_launcher()
        .manage(engine)
        // The autostart entry's argument, or (macOS) the launch event's login-item mark.
        .setup([at_login](App& a, bool by_login_item) {
            // The page's first update check comes a few tens of milliseconds after this; by then
            // the HTTP client is ready. Not earlier: on Linux its set-up must come after the
            // toolkit's own use of GIO's settings (see http.hpp).
            prepare_http_in_background();
            return setup_step(a, at_login || by_login_item);
        })
        .on_window_event([](App& a, AppWindow& window, WindowEvent event, bool& veto) {
            if (event == WindowEvent::close_requested) {
                veto = true;
                on_close_requested(window, a.tray_shown());
            }
        })
        .invoke_handler([engine](ShellPort& shell, std::string_view name, const Json& args, Reply reply) {
            CommandContext context{*engine, shell};
            dispatch(command_table(), context, name, args, std::move(reply));
        })
        // While an update waits for its new version, a quit puts the old version back first; the
        // update then ends the process itself.
        .exit_taken_over_by([] { return UpdateQuit::instance().request(); })
        // The launcher is ending: the engine will see its input close and must stay ended.
        .before_exit([engine] {
            stop_restarting(*engine);
            log_info("launcher ending");
        });
    AppConfig config = launcher_config();
    if (at_login) config.window.visible = false;
    return app.run(config, argc, argv);
}
