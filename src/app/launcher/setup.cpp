#include "app/launcher/setup.hpp"

#include <signal.h>

#include "app/attention.hpp"
#include "app/window_handlers.hpp"
#include "engine/engine.hpp"
#include "ports/handover.hpp"
#include "shell/notifications.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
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
Result<ShellPort*> build_tray_and_attention(App& app) {
    const auto icon = app.default_window_icon();
    if (icon.empty()) return fail("the configuration has no application icon for the tray");
    std::shared_ptr<Notifications> notifications = create_notifications({
        .app_name = std::string(kProductName),
        .rgba = {icon.begin(), icon.end()},
        .on_click = [&app] { app.show_window(); },
    });
    // The icon's handle, once it is built; it lives as long as the process.
    auto tray_handle = std::make_shared<TrayIcon*>(nullptr);
    auto hub = AttentionHub::create({
        .on_ui = [](std::function<void()> task) { App::run_on_ui(std::move(task)); },
        .window_shown = [&app] { return app.window_shown(); },
        .show_tray =
            [tray_handle](const TrayStatus& status) {
                if (*tray_handle != nullptr) (*tray_handle)->show_status(status);
            },
        .notify = [notifications](const Notice& notice) { notifications->post(notice); },
    });
    app.watch_commands({
        .called = [hub](std::string_view name, const Json& args) { hub->command_called(name, args); },
        .answered = [hub](std::string_view name, const Result<Json>& answer) { hub->command_answered(name, answer); },
    });

    TrayConfig config;
    config.id = std::string(kTrayId);
    config.rgba.assign(icon.begin(), icon.end());
    config.status = hub->tray_status();
    for (const auto& item : kTrayMenu) config.menu.emplace_back(std::string(item.id), std::string(item.text));
    config.on_menu = [&app](const std::string& item) { on_tray_menu_item(item, app, app.state<EngineState>(), app); };
    config.on_pointer = [&app](TrayPointer event) { on_tray_pointer(event, app); };
    config.on_host_change = [&app](bool shown) {
        log_info(shown ? "a tray host shows the tray icon" : "no tray host shows the tray icon any more");
        on_tray_host_change(shown, app.window_shown(), app);
    };
    auto tray = app.build_tray(std::move(config));
    if (!tray) return fail(tray.error());
    *tray_handle = tray->get();
    app.keep_tray(std::move(*tray));
    return &hub->engine_port(app);
}

}  // namespace

Status setup_step(App& app) {
    auto engine_shell = build_tray_and_attention(app);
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
