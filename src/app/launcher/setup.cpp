#include "app/launcher/setup.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "app/attention.hpp"
#include "app/login_item.hpp"
#include "app/window_handlers.hpp"
#include "engine/engine.hpp"
#include "ports/handover.hpp"
#include "shell/notifications.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/tasks.hpp"
#include "update/apply.hpp"
#include "update/manifest.hpp"
#include "update/place.hpp"
#include "update/state_file.hpp"

namespace tarnik {

namespace {

constexpr std::string_view kProductName = "TARNIK";

// The tray icon, and what tells the user outside the window: the tray's status and the system
// notifications, fed from the engine's events and the page's update commands. Returns the shell
// the engine is to speak through.
// A start at login waits this long for a tray host to show the icon before it shows the window.
constexpr std::chrono::seconds kTrayHostGrace{3};

Result<ShellPort*> build_tray_and_attention(App& app, bool started_at_login) {
    const auto icon = app.default_window_icon();
    if (icon.empty()) return fail("the configuration has no application icon for the tray");
    std::shared_ptr<Notifications> notifications = create_notifications({
        .app_name = std::string(kProductName),
        .rgba = {icon.begin(), icon.end()},
        .on_click = [&app] { app.show_window(); },
    });
    // The icon's handle, once it is built; it lives as long as the process.
    auto tray_handle = std::make_shared<TrayIcon*>(nullptr);
    auto login = std::make_shared<LoginPolicy>(
        system_login_item(), started_at_login,
        LoginPolicy::Marks{
            .offered = [] { return launcher_state_file().load().login_item_offered; },
            .offer =
                [] {
                    if (auto kept = launcher_state_file().update([](LauncherState& s) { s.login_item_offered = true; });
                        !kept)
                        log_error("the state file cannot be written: " + kept.error());
                },
        });
    // The status the hub last gave, shown with the login switch's mark as the record has it now.
    auto last_status = std::make_shared<TrayStatus>();
    const auto with_mark = [login](TrayStatus status) {
        status.checked.clear();
        if (login->on()) status.checked.emplace_back(kLoginMenuItem);
        return status;
    };
    const auto show_tray = [tray_handle, last_status, with_mark] {
        if (*tray_handle != nullptr) (*tray_handle)->show_status(with_mark(*last_status));
    };
    auto hub = AttentionHub::create({
        .on_ui = [](std::function<void()> task) { App::run_on_ui(std::move(task)); },
        .window_shown = [&app] { return app.window_shown(); },
        .show_tray =
            [last_status, show_tray](const TrayStatus& status) {
                *last_status = status;
                show_tray();
            },
        .notify = [notifications](const Notice& notice) { notifications->post(notice); },
        .engine_status =
            [login, show_tray, &app](bool signed_in) {
                if (login->engine_status(signed_in)) app.show_window();
                show_tray();  // a first sign-in may have switched opening at login on
            },
    });
    app.watch_commands({
        .called = [hub](std::string_view name, const Json& args) { hub->command_called(name, args); },
        .answered = [hub](std::string_view name, const Result<Json>& answer) { hub->command_answered(name, answer); },
    });

    TrayConfig config;
    config.id = std::string(kTrayId);
    config.rgba.assign(icon.begin(), icon.end());
    *last_status = hub->tray_status();
    config.status = with_mark(*last_status);
    for (const auto& item : kTrayMenu) config.menu.emplace_back(std::string(item.id), std::string(item.text));
    config.check_items = {std::string(kLoginMenuItem)};
    config.on_menu = [&app, login, show_tray](const std::string& item) {
        if (item != kLoginMenuItem) return on_tray_menu_item(item, app, app.state<EngineState>(), app);
        login->toggle();
        show_tray();
    };
    config.on_pointer = [&app](TrayPointer event) { on_tray_pointer(event, app); };
    config.on_host_change = [&app, login](bool shown) {
        if (shown) (void)login->tray_known(true);
        log_info(shown ? "a tray host shows the tray icon" : "no tray host shows the tray icon any more");
        on_tray_host_change(shown, app.window_shown(), app);
    };
    auto tray = app.build_tray(std::move(config));
    if (!tray) return fail(tray.error());
    *tray_handle = tray->get();
    app.keep_tray(std::move(*tray));
    if (started_at_login) {
        // Hosts take a moment to show a new icon; without one the window is the way in.
        const std::string err = spawn_task([&app, login] {
            std::this_thread::sleep_for(kTrayHostGrace);
            App::run_on_ui([&app, login] {
                if (login->tray_known(app.tray_shown())) app.show_window();
            });
        });
        if (!err.empty()) app.show_window();
    }
    return &hub->engine_port(app);
}

}  // namespace

Status setup_step(App& app, bool started_at_login) {
    auto engine_shell = build_tray_and_attention(app, started_at_login);
    if (!engine_shell) return fail(engine_shell.error());
    // An engine that cannot start is not fatal: the launcher runs on without it.
    EngineState* engine = app.state<EngineState>();
    if (engine != nullptr) spawn_engine(*engine, **engine_shell);
    // Without an engine the launcher runs on, but an updated one has not proved itself: its
    // predecessor then puts the old version back.
    int pid = 0;
    if (engine != nullptr) {
        std::lock_guard<std::mutex> guard(engine->lock);
        if (engine->handle && *engine->handle) pid = engine->pid;
    }
    if (pid > 0)
        app.engine_started([engine, pid] {
            std::lock_guard<std::mutex> guard(engine->lock);
            // The same engine, not one started again after a crash, and not ended.
            return engine->pid == pid && engine->handle && *engine->handle && ::kill(pid, 0) == 0;
        });
    return {};
}

std::optional<std::function<void()>> finish_unfinished_update() {
    const auto recovered = recover_unfinished_install(launcher_state_file(), system_temp_dir());
    if (recovered.outcome != Recovery::undone || !recovered.journal) return std::nullopt;
    auto exe = current_exe_path();
    if (!exe) return std::nullopt;
    const auto ours = running_bundle_of(*exe);
    // Another copy of the launcher, or this one already the version put back: go on.
    if (!ours || *ours != recovered.journal->bundle || same_version(kAppVersion, recovered.journal->from_version))
        return std::nullopt;
    return [bundle = *ours, executable = std::filesystem::path(*exe)] {
        if (auto started = start_bundle(bundle, executable); !started)
            log_error("update: the version put back could not be started: " + started.error());
    };
}

}  // namespace tarnik
