#include "app/launcher/setup.hpp"

#include "engine/engine.hpp"
#include "tray/handlers.hpp"

namespace tarnik {

namespace {

Status build_tray(App& app) {
    const auto icon = app.default_window_icon();
    if (icon.empty()) return fail("the configuration has no application icon for the tray");
    TrayConfig config;
    config.id = std::string(kTrayId);
    config.rgba.assign(icon.begin(), icon.end());
    config.tooltip = std::string(kTrayTooltip);
    for (const auto& item : kTrayMenu) config.menu.emplace_back(std::string(item.id), std::string(item.text));
    config.on_menu = [&app](const std::string& item) { on_tray_menu_item(item, app, app.state<EngineState>(), app); };
    config.on_pointer = [&app](TrayPointer event) { on_tray_pointer(event, app); };
    auto tray = app.build_tray(std::move(config));
    if (!tray) return fail(tray.error());
    app.keep_tray(std::move(*tray));
    return {};
}

}  // namespace

Status setup_step(App& app) {
    if (auto tray = build_tray(app); !tray) return tray;
    // An engine that cannot start is not fatal: the launcher runs on without it.
    EngineState* engine = app.state<EngineState>();
    if (engine != nullptr) spawn_engine(*engine, app);
    // Window, page and engine are up. Without an engine the launcher runs on, but an updated one
    // has not proved itself: its predecessor then puts the old version back.
    bool engine_started = false;
    if (engine != nullptr) {
        std::lock_guard<std::mutex> guard(engine->lock);
        engine_started = engine->handle && *engine->handle;
    }
    if (engine_started) app.confirm_started();
    return {};
}

}  // namespace tarnik
