#pragma once
// The desktop shell: one window with the system web view showing the embedded page, the bridge
// that routes the page's calls, managed state, the single-instance guard, the tray, and an orderly
// exit. It knows the rest of the launcher only through the ports (src/ports); toolkit types never
// leave src/shell.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "ports/command.hpp"
#include "ports/shell_port.hpp"
#include "ports/tray.hpp"
#include "ports/window.hpp"
#include "shell/single_instance.hpp"
#include "support/result.hpp"

namespace tarnik {

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool visible = true;
    bool focused = true;
    // What the window and its web view show (0xRRGGBB) until the page has painted, so that a
    // window shown before its page is ready is not a blank of another colour. None: the
    // toolkit's own.
    std::optional<std::uint32_t> page_background;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    WindowConfig window;
};

enum class WindowEvent { close_requested };

// Sees the page's commands without changing them: each as it is called (on the UI thread) and as
// it is answered (on the thread that answers it).
struct CommandWatch {
    std::function<void(std::string_view name, const Json& args)> called;
    std::function<void(std::string_view name, const Result<Json>& answer)> answered;
};

// Where the builder keeps the one watcher, among the managed state.
class CommandWatchSlot {
public:
    void set(CommandWatch watch) {
        std::lock_guard<std::mutex> guard(lock_);
        watch_ = std::make_shared<const CommandWatch>(std::move(watch));
    }
    std::shared_ptr<const CommandWatch> get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return watch_;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const CommandWatch> watch_;
};

class App;
using SecondLaunchHandler = std::function<void(App&, const SecondLaunchInfo&)>;
// `launched_at_login`: the system's login item started the app as such (macOS: the launch
// event's own login-item mark).
using SetupStep = std::function<Status(App&, bool launched_at_login)>;
// Sets `veto` to keep the window alive.
using WindowEventHandler = std::function<void(App&, AppWindow&, WindowEvent, bool& veto)>;

// The running application, as handlers and the setup step see it.
class App : public ShellPort, public WindowHost {
public:
    template <class T>
    T* state() {
        auto it = states_.find(typeid(T));
        return it == states_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second).get();
    }
    // The configuration's default window icon (32 x 32 RGBA); empty when there is none.
    virtual std::span<const unsigned char> default_window_icon() const = 0;
    virtual Result<std::unique_ptr<TrayIcon>> build_tray(TrayConfig config) = 0;
    // Keeps the tray icon for the life of the process.
    virtual void keep_tray(std::unique_ptr<TrayIcon> tray) = 0;
    // Whether a tray host shows a kept tray icon now (false before the tray is built).
    virtual bool tray_shown() const = 0;
    // The engine was started; `still_running` tells later whether that engine still runs. An
    // updated launcher proves itself to its predecessor once its page has run its start and
    // its engine has stayed up.
    virtual void engine_started(std::function<bool()> still_running) = 0;
    // From now on the page's commands are shown to `watch`, which takes the place of any earlier
    // one; answers to commands called before it are shown to it too.
    void watch_commands(CommandWatch watch) {
        if (auto* slot = state<CommandWatchSlot>()) slot->set(std::move(watch));
    }
    // Runs `task` on the UI thread, after what waits there now. Callable from any thread.
    static void run_on_ui(std::function<void()> task);

protected:
    std::unordered_map<std::type_index, std::any> states_;
    friend class AppBuilder;
};

// Runs once this process is the running instance, before any window. Returns what to run in this
// process's place when it must not go on (it was the version of an unfinished update that was
// just undone): the guard is given up, that runs, and the process ends with status 0.
using StartCheck = std::function<std::optional<std::function<void()>>()>;

class AppBuilder {
public:
    AppBuilder& single_instance(std::string identifier, SecondLaunchHandler handler);
    AppBuilder& start_check(StartCheck check);
    AppBuilder& companion_launcher();
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        parts_.states[typeid(T)] = std::move(value);
        return *this;
    }
    AppBuilder& setup(SetupStep step);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& invoke_handler(CommandInvoker invoker);
    // Asked first at every request to end the launcher: true when something else ends the process
    // instead (an update that waits for its new version puts the old one back first).
    AppBuilder& exit_taken_over_by(std::function<bool()> takes_over);
    // Runs once the event loop has ended, just before the process does: the last word of the
    // parts that outlive the window (the engine's supervisor must not start another engine).
    AppBuilder& before_exit(std::function<void()> last);

    // Builds the application from `config` and runs its event loop; returns the exit status.
    int run(const AppConfig& config, int argc, char** argv);

    struct Parts {
        std::string instance_id;
        SecondLaunchHandler second_launch;
        StartCheck start_check;
        bool companion = false;
        std::unordered_map<std::type_index, std::any> states;
        SetupStep setup;
        WindowEventHandler window_event;
        CommandInvoker invoke;
        std::function<bool()> exit_taken_over;
        std::function<void()> before_exit;
    };

private:
    Parts parts_;
};

}  // namespace tarnik
