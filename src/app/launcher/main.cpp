// The TARNIK launcher: assembly in the order the start-up needs it.
#include <csignal>

#include "app/command_table.hpp"
#include "app/launcher/setup.hpp"
#include "config/shell_config.hpp"
#include "engine/engine.hpp"
#include "shell/app.hpp"
#include "support/http.hpp"
#include "tray/handlers.hpp"

int main(int argc, char** argv) {
    using namespace tarnik;
    // A write to an engine that has gone must fail with an error, not end the launcher.
    std::signal(SIGPIPE, SIG_IGN);
    // The page's first update check comes within a second; by then the HTTP library is ready.
    prepare_http_in_background();

    AppBuilder app;
    app.single_instance(std::string(kAppIdentifier), [](App& a, const SecondLaunchInfo&) { on_second_launch(a); })
        .companion_launcher()
        .manage(std::make_shared<EngineState>())
        .setup(setup_step)
        .on_window_event([](App& a, AppWindow& window, WindowEvent event, bool& veto) {
            if (event == WindowEvent::close_requested) {
                veto = true;
                on_close_requested(window, a.tray_shown());
            }
        })
        .invoke_handler(command_table());
    return app.run(launcher_config(), argc, argv);
}
