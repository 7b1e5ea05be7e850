// The shell on wxWidgets with its system web view (WebKitGTK on Linux, WKWebView on macOS): the
// window and its page, the page's calls routed (shell/router.hpp), its events batched
// (shell/page_events.hpp), and what the launcher asks of the shell (ports/shell_port.hpp). What
// differs between the platforms is in shell/platform/.
#include <wx/init.h>
#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "ports/handover.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_events.hpp"
#include "shell/platform/platform.hpp"
#include "shell/platform/platform_app.hpp"
#include "shell/relaunch.hpp"
#include "shell/router.hpp"
#include "shell/shell_app.hpp"
#include "shell/tray_icon.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

namespace {

// Methods that may run on other threads touch the window by posting a lambda with CallAfter; those
// that need an answer wait on a future that the lambda fulfils.
class ShellApp final : public platform::PlatformApp, public App, private BridgeSurface {
public:
    // The hooks capture only `this`, and batch_timer_ is constructed after events_, so none of
    // them may run before this constructor has finished.
    ShellApp(AppBuilder::Parts parts, AppConfig config, SingleInstance& guard)
        : parts_(std::move(parts)), config_(std::move(config)), guard_(guard), events_(batcher_hooks()) {
        // states_ belongs to the base class, so it is assigned here rather than initialised above.
        // The copied entries hold shared pointers, so both maps refer to the same objects.
        states_ = parts_.states;
        if (guard_.handover() != nullptr)
            proof_ = std::make_unique<ProofGate>([this] { guard_.prove_started(kAppVersion); });
    }

    // The order matters: the page handler, the message handler and the user script are all in
    // place before LoadURL, so the page's first script already finds the bridge.
    bool OnInit() override {
        platform::prepare_app_scheme("tarnik");
        platform::install_app_menu(config_.product_name, [this] { request_exit(0); });
        frame_ = new MainFrame(config_.window);
        const auto background = config_.window.page_background;
        // Unpacks 0xRRGGBB by shifting: 0x1A2B3C gives red 0x1A, green 0x2B and blue 0x3C.
        if (background)
            frame_->SetBackgroundColour(
                wxColour((*background >> 16) & 0xff, (*background >> 8) & 0xff, *background & 0xff));
        // 32 x 32 pixels of four bytes make 4096; an icon of another size, or none, leaves the
        // toolkit's default.
        if (auto icon = default_window_icon(); icon.size() == 32 * 32 * 4) frame_->SetIcon(icon_from_rgba(icon));
        // Created in two steps because the page handler has to be registered before Create builds
        // the native view. The blank address keeps the real page from loading before the bridge is
        // installed.
        webview_ = wxWebView::New(wxWebViewBackendDefault);
        if (webview_ == nullptr) fatal("no web view is available");
        webview_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageHandler()));
        if (!webview_->Create(frame_, wxID_ANY, "about:blank")) fatal("the web view cannot be created");
        // The page is the application: the user cannot reload it, go back or forward, or inspect it.
        webview_->EnableAccessToDevTools(false);
        webview_->EnableContextMenu(
            platform::prepare_webview(frame_->GetHandle(), webview_->GetNativeBackend(), background));
        const bool bridged = platform::add_script_message_handler(
            webview_->GetNativeBackend(), kBridgeHandler, [this](const std::string& text) { on_script_message(text); });
        if (!bridged) fatal("the page bridge cannot be installed");
        webview_->AddUserScript(wxString::FromUTF8(bridge_script().data(), bridge_script().size()));
        keep_page_in_its_window(*webview_);
        // As the timer's owner, this object receives its events, and the handler bound next passes
        // them to the batcher.
        batch_timer_.SetOwner(this);
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { events_.timed_out(); });
        frame_->Bind(wxEVT_CLOSE_WINDOW, &ShellApp::on_close, this);
        // Sets the inner size, so the title bar and borders come on top of the configured width
        // and height.
        frame_->SetClientSize(wxSize(config_.window.width, config_.window.height));
        webview_->LoadURL(wxString::FromUTF8(kAppEntryUrl.data(), kAppEntryUrl.size()));
        SetTopWindow(frame_);
        // Built before the guard starts to listen, since the listener dereferences relaunch_
        // unchecked. The second function returns false once an exit is under way, so a launch
        // arriving then is not reported as handled.
        relaunch_.emplace([this](std::function<void()> task) { CallAfter(task); },
                          [this](const SecondLaunchInfo& info) {
                              if (exit_requested_) return false;
                              if (parts_.second_launch) parts_.second_launch(*this, info);
                              return true;
                          });
        guard_.listen([this](SecondLaunchInfo info) { return relaunch_->from_guard(std::move(info)); });
        launch_when_ready();
        return true;
    }

    // A start by the login item leaves the window unpresented. Setup is posted, so it runs from
    // the event loop after this method has returned, and its failure ends the process through
    // fatal.
    void on_launched(bool by_login_item) override {
        if (!by_login_item) frame_->present(config_.window);
        CallAfter([this, by_login_item] {
            if (auto ok = parts_.setup ? parts_.setup(*this, by_login_item) : Status{}; !ok)
                fatal("setup failed: " + ok.error());
        });
    }

    // The toolkit's own result is dropped; the status is what the first request_exit stored, or 0
    // if the loop ended without one.
    int OnRun() override {
        wxApp::OnRun();
        return exit_status_;
    }

    // ShellPort
    bool emit(std::string_view event, const Json& payload) override {
        // The message text is built on the calling thread, so the payload need not outlive the
        // call. Only callers off the UI thread may be made to wait, because the UI thread is the
        // one that delivers the batches. True says nothing about delivery.
        events_.add(event, event_message_text(event, to_compact(payload)), /*may_wait=*/!wxThread::IsMain());
        return true;
    }
    bool emit_json_text(std::string_view event, std::string_view payload_json) override {
        // The payload is inserted unparsed, so it must already be one well-formed JSON value.
        events_.add(event, event_message_text(event, payload_json), /*may_wait=*/!wxThread::IsMain());
        return true;
    }

    // exit_taken_over is asked on the caller's thread, and when it returns true nothing is posted.
    // The rest runs on the UI thread, so requests from several threads are handled one after
    // another: request_exit(0) followed by request_exit(3) ends with status 0.
    void request_exit(int status) override {
        if (parts_.exit_taken_over && parts_.exit_taken_over()) return;
        CallAfter([this, status] {
            // The first request decides the status; the loop ends once.
            if (std::exchange(exit_requested_, true)) return;
            exit_status_ = status;
            // An open folder picker ends as cancelled; one whose modal loop must return first ends
            // the main loop when it has.
            if (!platform::cancel_folder_picker()) ExitMainLoop();
        });
    }

    // Blocks until the user has chosen or cancelled, so it must be called off the UI thread, which
    // has to be free to run the posted lambda. The promise is shared because it cannot be copied,
    // while the callbacks that carry it must be.
    std::optional<std::string> pick_folder(const std::string& title) override {
        auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = chosen->get_future();
        CallAfter([this, chosen, title] {
            if (exit_requested_) return chosen->set_value(std::nullopt);
            platform::pick_folder(frame_->GetHandle(), title, [this, chosen](std::optional<std::string> path) {
                // The waiting thread gets its answer first; then the loop that request_exit left
                // running for the picker's sake is ended.
                chosen->set_value(std::move(path));
                if (exit_requested_) ExitMainLoop();
            });
        });
        return result.get();
    }

    void release_instance_guard() override { guard_.release(); }
    std::string instance_socket_path() const override { return guard_.socket_path(); }
    void take_instance_guard_back() override {
        // If the guard cannot be had again, no listener is installed; otherwise second launches
        // take the same route as after OnInit.
        if (!guard_.reacquire(std::chrono::seconds(2), /*end_holder=*/true)) return;
        guard_.listen([this](SecondLaunchInfo info) { return relaunch_->from_guard(std::move(info)); });
    }

    bool window_shown() override {
        // The UI thread reads the state directly, since waiting for its own posted lambda would
        // only run into the timeout.
        if (wxThread::IsMain()) return frame_ != nullptr && frame_->IsShown();
        // Shared with the lambda, which may still run after the caller has stopped waiting.
        auto shown = std::make_shared<std::promise<bool>>();
        auto result = shown->get_future();
        CallAfter([this, shown] { shown->set_value(frame_ != nullptr && frame_->IsShown()); });
        // A UI thread that does not answer counts as showing the window: the new version then
        // comes up visibly rather than unseen.
        return result.wait_for(std::chrono::seconds(5)) != std::future_status::ready || result.get();
    }

    void show_window() override {
        CallAfter([this] {
            if (frame_ == nullptr) return;
            frame_->show();
            frame_->unminimize();
            frame_->set_focus();
        });
    }

    void engine_started(std::function<bool()> still_running) override {
        // An ordinary start has no proof gate, and the call then does nothing.
        if (proof_) proof_->engine_started(std::move(still_running));
    }

    // Waits until the window and tray icon are gone, but at most five seconds, and then goes on
    // either way. Call it off the UI thread, which must be free to run the lambda.
    void withdraw_for_update() override {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        CallAfter([this, done] {
            if (frame_ != nullptr) frame_->Hide();
            trays_.withdraw();
            done->set_value();
        });
        (void)finished.wait_for(std::chrono::seconds(5));
    }

    void return_from_update() override {
        // Posted before show_window posts its own lambda, so the tray icon is back before the
        // window appears.
        CallAfter([this] { trays_.restore(); });
        show_window();
    }

    // WindowHost
    AppWindow* find_window(std::string_view label) override {
        return frame_ != nullptr && label == config_.window.label ? frame_ : nullptr;
    }

    // App
    std::span<const unsigned char> default_window_icon() const override { return window_icon_rgba(); }
    Result<std::unique_ptr<TrayIcon>> build_tray(TrayConfig config) override {
        // The quit item writes to the engine from the UI thread.
        if (config.on_menu)
            config.on_menu = [this, on_menu = std::move(config.on_menu)](const std::string& item) {
                UiAway away(events_.queue());
                on_menu(item);
            };
        if (config.title.empty()) config.title = config_.product_name;
        if (config.app_id.empty()) config.app_id = config_.identifier;
        return trays_.build(std::move(config));
    }
    void keep_tray(std::unique_ptr<TrayIcon> tray) override { trays_.keep(std::move(tray)); }
    bool tray_shown() const override { return trays_.shown(); }

protected:
    void on_reopen() override {
        // A reopen that arrives before OnInit has built the route is ignored.
        if (relaunch_) relaunch_->from_reopen();
    }

private:
    // Connects the batcher to the toolkit: deliver is posted to the UI thread, run starts a script
    // there, and its completion reports back with the number the run was given. The timer, ten
    // seconds and single-shot, calls timed_out if it is not stopped first.
    EventBatcher::Hooks batcher_hooks() {
        return {
            .has_listener = [this](std::string_view event) { return page_.listeners().has_listener(event); },
            .run =
                [this](std::string script, std::uint64_t generation) {
                    platform::run_page_script(webview_->GetNativeBackend(), script,
                                              [this, generation] { events_.done(generation); });
                },
            .schedule = [this] { CallAfter([this] { events_.deliver(); }); },
            .arm_timer = [this] { batch_timer_.StartOnce(10000); },
            .disarm_timer = [this] { batch_timer_.Stop(); },
        };
    }

    void on_close(wxCloseEvent& event) {
        bool veto = false;
        if (parts_.window_event) parts_.window_event(*this, *frame_, WindowEvent::close_requested, veto);
        // A close that cannot be refused goes ahead whatever the handler set; Skip hands it to the
        // toolkit's own close handling.
        if (veto && event.CanVeto()) return event.Veto();
        event.Skip();
    }

    void on_script_message(const std::string& text) {
        // Only the app's own page gets an answer.
        if (!is_app_url(webview_->GetCurrentURL().utf8_string())) return;
        // Text that does not parse is dropped without an answer.
        if (auto message = parse_bridge_message(text)) route_bridge_message(*message, page_, *this);
    }

    // BridgeSurface: an answer reaches only the document that made the call; one that was
    // reloaded away gets nothing, and its successor could not tell the answer from one to its own call.
    void reply(const PageCall& call, const Result<Json>& result) override {
        // The script is built on the answering thread, but whether the document is still current
        // is checked on the UI thread just before sending, because the page may be reloaded while
        // the lambda waits in the queue.
        std::string script = deliver_script(reply_message(call, result));
        const auto send = [this, call, script = std::move(script)] {
            if (page_.is_current(call)) webview_->RunScriptAsync(script);
        };
        if (wxThread::IsMain())
            send();
        else
            CallAfter(send);
    }
    void invoke(const PageCall& call, const std::string& name, const Json& args) override {
        if (proof_) proof_->page_called(name);
        // A failure is sent back so that the page's call does not stay open.
        if (!parts_.invoke) return reply(call, fail("command " + name + " not found"));
        // A synchronous command may wait for the engine to take its line.
        UiAway away(events_.queue());
        // The callback keeps its own copy of the call, so the answer may come later and from
        // another thread.
        parts_.invoke(*this, name, args, [this, call](Result<Json> r) { reply(call, r); });
    }
    // The counterpart of the has_listener hook: events held back for want of a listener can go out
    // now.
    void listened(const std::string& event) override { events_.release_held(event); }
    void emit_event(std::string_view event, const Json& payload) override { emit(event, payload); }
    void set_title(const std::string& title) override { frame_->SetTitle(wxString::FromUTF8(title)); }
    void start_drag() override { platform::start_window_drag(frame_->GetHandle()); }

    AppBuilder::Parts parts_;
    AppConfig config_;
    // Owned by AppBuilder::run, which ends the process without returning, so the reference stays
    // valid throughout.
    SingleInstance& guard_;
    // Null until OnInit creates it, hence the checks in methods that may be called earlier.
    MainFrame* frame_ = nullptr;
    wxWebView* webview_ = nullptr;
    PageSession page_;
    EventBatcher events_;
    wxTimer batch_timer_;
    TrayKeeper trays_;
    // An updated launcher's proof to the predecessor that waits for it; none for an ordinary start.
    std::unique_ptr<ProofGate> proof_;
    std::optional<RelaunchRoute> relaunch_;
    // This and the flag below are written only in the lambda request_exit posts, on the UI thread.
    int exit_status_ = 0;
    bool exit_requested_ = false;
};

}  // namespace

// Takes the steps of wxEntry one by one but leaves out its cleanup: the application object is not
// deleted here, and the caller ends the process with the returned status.
int run_shell(AppBuilder::Parts parts, const AppConfig& config, SingleInstance& guard, int argc, char** argv) {
    auto* app = new ShellApp(std::move(parts), config, guard);
    wxApp::SetInstance(app);
    // The launcher takes no command-line options, and neither may the toolkit.
    int wx_argc = std::min(argc, 1);
    if (!wxEntryStart(wx_argc, argv)) fatal("the toolkit cannot be initialised");
    if (!app->CallOnInit()) fatal("the application cannot be initialised");
    return app->OnRun();
}

}  // namespace tarnik
