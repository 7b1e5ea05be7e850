#pragma once
// The menu-bar / system tray icon as the app describes it to the shell, and the handle the shell
// gives back. Each platform's shell draws it its own way.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnik {

// `activate` is a tray host's own "open this app" request (a StatusNotifierItem's left click); hosts
// that report it report no clicks of their own.
enum class TrayPointer { single_click, double_click, activate, enter, move, leave };

// What the icon says about the launcher now: its tooltip, the first line of its menu (shown, never
// chosen), and whether the user has to act, which the icon shows as a variant of its own.
struct TrayStatus {
    std::string tooltip;
    std::string headline;
    bool needs_attention = false;
    // Of the menu's check items (TrayConfig::check_items), those that show their mark.
    std::vector<std::string> checked;
    friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

struct TrayConfig {
    std::string id;
    std::vector<unsigned char> rgba;  // 32 x 32, shown in full colour
    // The same size, shown while the status needs attention; the shell makes it from `rgba` when
    // it is empty.
    std::vector<unsigned char> attention_rgba;
    TrayStatus status;   // what the icon says until show_status says otherwise
    std::string title;   // the application's name, where a tray host lists its icons by name
    std::string app_id;  // the application's identifier, where a host keeps settings per icon
    std::vector<std::pair<std::string, std::string>> menu;  // (id, text), in order, below the headline
    // The menu items (by id) that are switches: each shows a check mark while the status lists it.
    // Choosing one reports it like any item; the mark follows the next status, not the click.
    std::vector<std::string> check_items;
    std::function<void(const std::string& item)> on_menu;
    std::function<void(TrayPointer)> on_pointer;
    // Runs on the UI thread when a tray host shows the icon (true) or when the hosts that showed
    // it have stopped (false), once that has held for a moment: one host handing the icon to
    // another is no change.
    std::function<void(bool shown)> on_host_change;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Whether a tray host shows the icon now, so that the user can reach the app through it. The
    // macOS menu bar always shows it; a Linux desktop may have no tray host at all.
    virtual bool shown_by_host() const { return true; }
    // Changes what the icon says. UI thread.
    virtual void show_status(const TrayStatus& status) = 0;
};

}  // namespace tarnik
