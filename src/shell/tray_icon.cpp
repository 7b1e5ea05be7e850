#include "shell/tray_icon.hpp"

#include <algorithm>
#include <utility>

namespace tarnik {

Result<std::unique_ptr<TrayIcon>> TrayKeeper::build(TrayConfig config) {
    config_ = config;
    return create_tray_icon(std::move(config));
}

bool TrayKeeper::shown() const {
    return std::any_of(kept_.begin(), kept_.end(), [](const auto& t) { return t->shown_by_host(); });
}

void TrayKeeper::withdraw() {
    withdrawn_ = !kept_.empty();
    kept_.clear();
}

void TrayKeeper::restore() {
    if (!std::exchange(withdrawn_, false) || !config_) return;
    if (auto tray = create_tray_icon(*config_)) kept_.push_back(std::move(*tray));
}

}  // namespace tarnik
