/*
 * Wraps the platform's tray icon so that it can be destroyed and made again while the app keeps
 * one handle to it. build() fills in a missing attention image and makes the icon inside a
 * KeptTray at once. withdraw() drops the inner icons, and restore() makes them again from the
 * stored config, which show_status() keeps up to date.
 */
#include "shell/tray_icon.hpp"

#include <algorithm>
#include <utility>

namespace tarnik {

namespace {

// What the keeper hands out: the platform's icon, which it can give up and make again.
class KeptTray final : public TrayIcon {
public:
    explicit KeptTray(TrayConfig config) : config_(std::move(config)) {}

    // Passes a copy of config_, so that the original is still there for the next make().
    Status make() {
        auto icon = create_tray_icon(config_);
        if (!icon) return fail(icon.error());
        icon_ = std::move(*icon);
        return {};
    }
    void give_up() { icon_.reset(); }
    bool given_up() const { return icon_ == nullptr; }

    bool shown_by_host() const override { return icon_ != nullptr && icon_->shown_by_host(); }
    void show_status(const TrayStatus& status) override {
        // Stored even while there is no icon, so that a status set during a withdrawal appears
        // after the restore.
        config_.status = status;
        if (icon_ != nullptr) icon_->show_status(status);
    }

private:
    TrayConfig config_;
    std::unique_ptr<TrayIcon> icon_;
};

}  // namespace

std::vector<unsigned char> attention_variant(std::span<const unsigned char> rgba) {
    std::vector<unsigned char> out(rgba.begin(), rgba.end());
    // The indexing below needs exactly 4096 bytes; an image of another size comes back unchanged.
    if (out.size() != 32 * 32 * 4) return out;
    // A warm red dot with a white ring, over the corner.
    constexpr double kCentre = 25.0, kDot = 5.5, kRing = 7.0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Measured from the pixel's middle: pixel (25, 25) has d2 = 0.5 and is dot; pixel (31,
            // 25) has d2 = 42.5, over 30.25 but within 49, and is ring.
            const double dx = x + 0.5 - kCentre, dy = y + 0.5 - kCentre;
            const double d2 = dx * dx + dy * dy;
            if (d2 > kRing * kRing) continue;
            unsigned char* p = &out[(static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4];
            const bool dot = d2 <= kDot * kDot;
            p[0] = dot ? 0xE5 : 0xFF;
            p[1] = dot ? 0x2D : 0xFF;
            p[2] = dot ? 0x27 : 0xFF;
            p[3] = 0xFF;
        }
    }
    return out;
}

Result<std::unique_ptr<TrayIcon>> TrayKeeper::build(TrayConfig config) {
    if (config.attention_rgba.empty()) config.attention_rgba = attention_variant(config.rgba);
    auto tray = std::make_unique<KeptTray>(std::move(config));
    if (auto made = tray->make(); !made) return fail(made.error());
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

bool TrayKeeper::shown() const {
    return std::any_of(kept_.begin(), kept_.end(), [](const auto& t) { return t->shown_by_host(); });
}

void TrayKeeper::withdraw() {
    withdrawn_ = !kept_.empty();
    // An icon of another maker cannot be made again; it goes for good.
    std::erase_if(kept_, [](const auto& t) { return dynamic_cast<KeptTray*>(t.get()) == nullptr; });
    for (auto& t : kept_) static_cast<KeptTray*>(t.get())->give_up();
}

void TrayKeeper::restore() {
    if (!std::exchange(withdrawn_, false)) return;
    for (auto& t : kept_) {
        auto* kept = static_cast<KeptTray*>(t.get());
        // An icon built and kept during the withdrawal already exists and is not made twice.
        if (kept->given_up()) (void)kept->make();
    }
}

}  // namespace tarnik
