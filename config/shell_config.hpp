#pragma once
// The launcher's identity and its one window, fixed when the launcher is built.
#include "shell/app.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

inline AppConfig launcher_config() {
    return AppConfig{
        .product_name = std::string(kProductName),
        .identifier = std::string(kAppIdentifier),
        .window = {.label = "main",
                   .title = "TARNIK 런처",
                   .width = 420,
                   .height = 640,
                   .resizable = false,
                   .maximizable = false,
                   .visible = true,
                   .focused = true,
                   // The page's own blue: the window shows at once, before its page has painted.
                   .page_background = 0x0915ff},
    };
}

}  // namespace tarnik
