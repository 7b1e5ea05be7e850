// The shell on wxWidgets with its system web view (WebKitGTK on Linux, WKWebView on macOS).
#include "shell/app.hpp"

#include <unistd.h>
#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_events.hpp"
#include "shell/platform/platform.hpp"
#include "shell/relaunch.hpp"
#include "support/process.hpp"
#include "tarnik/build_settings.hpp"
#include "update/handover.hpp"
#include "update/update_quit.hpp"

namespace tarnik {

namespace {

// Serves the embedded page on the app's own scheme; unknown paths get "/index.html".
class PageHandler final : public wxWebViewHandler {
public:
    PageHandler() : wxWebViewHandler("tarnik") {}

    wxFSFile* GetFile(const wxString& uri) override {
        const std::string url = uri.utf8_string();
        if (!is_app_url(url)) return nullptr;
        std::string path = url.substr(kAppOrigin.size());
        if (path.empty()) path = "/";
        const PageFile& file = find_page_file(page_files(), path);
        auto it = cache_.find(file.path);
        if (it == cache_.end()) {
            auto body = decompress_page_file(file);
            if (!body) return nullptr;
            it = cache_.emplace(file.path, std::move(*body)).first;
        }
        return new wxFSFile(new wxMemoryInputStream(it->second.data(), it->second.size()), uri,
                            wxString::FromUTF8(file.mime.data(), file.mime.size()), wxEmptyString, wxDateTime::Now());
    }

private:
    // Decompressed once, kept for the life of the process (the page is small).
    std::map<std::string_view, std::string> cache_;
};

class MainFrame final : public wxFrame, public AppWindow {
public:
    MainFrame(const WindowConfig& c)
        : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(c.title), wxDefaultPosition, wxDefaultSize,
                  (wxDEFAULT_FRAME_STYLE & ~((c.resizable ? 0 : wxRESIZE_BORDER) | (c.maximizable ? 0 : wxMAXIMIZE_BOX)))) {}

    void show() override { Show(true); }
    void hide() override { Hide(); }
    void minimize() override { Iconize(true); }
    void unminimize() override {
        if (IsIconized()) Iconize(false);
    }
    void set_focus() override {
        Raise();
        platform::focus_window(GetHandle());
    }
};

wxIcon icon_from_rgba(std::span<const unsigned char> rgba) {
    wxImage image(32, 32, false);
    image.InitAlpha();
    unsigned char* rgb = image.GetData();
    unsigned char* alpha = image.GetAlpha();
    for (std::size_t i = 0; i < 32 * 32; ++i) {
        rgb[i * 3] = rgba[i * 4];
        rgb[i * 3 + 1] = rgba[i * 4 + 1];
        rgb[i * 3 + 2] = rgba[i * 4 + 2];
        alpha[i] = rgba[i * 4 + 3];
    }
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

[[noreturn]] void fatal(const std::string& what) {
    std::cerr << "error while running the TARNIK launcher: " << what << std::endl;
    std::_Exit(1);
}

class ShellApp final : public wxApp, public App {
public:
    ShellApp(AppBuilder::Parts parts, AppConfig config, SingleInstance& guard)
        : parts_(std::move(parts)), config_(std::move(config)), guard_(guard) {
        states_ = parts_.states;
        if (guard_.handover() != nullptr)
            proof_ = std::make_unique<ProofGate>([this] { guard_.prove_started(kAppVersion); });
    }

    bool OnInit() override {
        platform::prepare_app_scheme("tarnik");
#if defined(__APPLE__)
        platform::install_default_menu(config_.product_name, [this] { request_exit(0); });
#endif
        frame_ = new MainFrame(config_.window);
        if (const auto rgb = config_.window.page_background)
            frame_->SetBackgroundColour(wxColour((*rgb >> 16) & 0xff, (*rgb >> 8) & 0xff, *rgb & 0xff));
        if (auto icon = default_window_icon(); icon.size() == 32 * 32 * 4) frame_->SetIcon(icon_from_rgba(icon));
        webview_ = wxWebView::New(wxWebViewBackendDefault);
        if (webview_ == nullptr) fatal("no web view is available");
        webview_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageHandler()));
        if (!webview_->Create(frame_, wxID_ANY, "about:blank")) fatal("the web view cannot be created");
        // The page is the application: the user cannot reload it, go back or forward, or inspect it.
        webview_->EnableAccessToDevTools(false);
#if defined(__WXGTK__)
        platform::limit_context_menu(webview_->GetNativeBackend());
        if (const auto rgb = config_.window.page_background) platform::set_page_background(webview_->GetNativeBackend(), *rgb);
#elif defined(__APPLE__)
        // WKWebView's menu offers Reload; its Edit menu still copies and pastes.
        webview_->EnableContextMenu(false);
#endif
        const bool bridged = platform::add_script_message_handler(
            webview_->GetNativeBackend(), kBridgeHandler, [this](const std::string& text) { on_script_message(text); });
        if (!bridged) fatal("the page bridge cannot be installed");
        webview_->AddUserScript(wxString::FromUTF8(bridge_script().data(), bridge_script().size()));
        webview_->Bind(wxEVT_WEBVIEW_NAVIGATING, &ShellApp::on_navigating, this);
        webview_->Bind(wxEVT_WEBVIEW_NEWWINDOW, &ShellApp::on_new_window, this);
#if defined(__APPLE__)
        platform::track_drag_presses(frame_->GetHandle());
        platform::keep_page_running_when_hidden(webview_->GetNativeBackend());
#endif
        batch_timer_.SetOwner(this);
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { batch_done(batch_generation_); });
        frame_->Bind(wxEVT_CLOSE_WINDOW, &ShellApp::on_close, this);
        frame_->SetClientSize(wxSize(config_.window.width, config_.window.height));
        webview_->LoadURL(wxString::FromUTF8(kAppEntryUrl.data(), kAppEntryUrl.size()));
        SetTopWindow(frame_);
        if (config_.window.visible) {
            frame_->Show(true);
            if (config_.window.focused) frame_->set_focus();
        }
        relaunch_.emplace([this](std::function<void()> task) { CallAfter(std::move(task)); },
                          [this](const SecondLaunchInfo& info) {
                              if (exit_requested_) return false;
                              if (parts_.second_launch) parts_.second_launch(*this, info);
                              return true;
                          });
        guard_.listen([this](SecondLaunchInfo info) { return relaunch_->from_guard(std::move(info)); });
        // The setup step runs once the event loop is up, after the window exists.
        CallAfter([this] {
            if (!parts_.setup) return;
            if (auto ok = parts_.setup(*this); !ok) fatal("setup failed: " + ok.error());
        });
        return true;
    }

#if defined(__WXOSX__)
    // Opening the app again from Finder, the Dock or `open` starts no second process: AppKit
    // sends the running one a reopen event, which wx passes on here (its own answer only
    // de-iconises a window). It is a second launch like any other.
    void MacReopenApp() override {
        if (relaunch_) relaunch_->from_reopen();
    }
#endif

    int OnRun() override {
        wxApp::OnRun();
        return exit_status_;
    }

    // ShellPort
    bool emit(std::string_view event, const Json& payload) override {
        return queue_event(event, event_message_text(event, to_compact(payload)));
    }

    bool emit_json_text(std::string_view event, std::string_view payload_json) override {
        return queue_event(event, event_message_text(event, payload_json));
    }

    void request_exit(int status) override {
        // While an update waits for the new version, a quit puts the old version back first; the
        // update then ends the process itself.
        if (UpdateQuit::instance().request()) return;
        CallAfter([this, status] {
            // The first request decides the status; the loop ends once.
            if (std::exchange(exit_requested_, true)) return;
            exit_status_ = status;
#if defined(__APPLE__)
            // The picker is a sheet, outside any modal loop: it ends as cancelled (its caller
            // gets nothing) and the main loop ends at once.
            platform::cancel_folder_sheet();
#else
            // While the folder picker's modal loop runs, the main loop cannot be ended (the toolkit
            // ignores the request, and the exit would be lost): the picker ends as cancelled, and
            // the main loop once it has returned.
            if (picker_ != nullptr) return picker_->EndModal(wxID_CANCEL);
#endif
            ExitMainLoop();
        });
    }

    std::optional<std::string> pick_folder(const std::string& title) override {
        auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = chosen->get_future();
        CallAfter([this, chosen, title] {
            if (exit_requested_) return chosen->set_value(std::nullopt);
#if defined(__APPLE__)
            // A modal NSOpenPanel would hold the toolkit's queued work until it closed.
            platform::begin_folder_sheet(frame_->GetHandle(), title, [chosen](std::optional<std::string> path) {
                chosen->set_value(std::move(path));
            });
            return;
#endif
            wxDirDialog dialog(nullptr, wxString::FromUTF8(title), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
            picker_ = &dialog;
            const int answer = dialog.ShowModal();
            picker_ = nullptr;
            if (exit_requested_) ExitMainLoop();
            if (answer == wxID_OK) chosen->set_value(std::string(dialog.GetPath().fn_str()));
            else chosen->set_value(std::nullopt);
        });
        return result.get();
    }

    void release_instance_guard() override { guard_.release(); }

    std::string instance_socket_path() const override { return guard_.socket_path(); }

    void take_instance_guard_back() override {
        if (!guard_.reacquire(std::chrono::seconds(2), /*end_holder=*/true)) return;
        guard_.listen([this](SecondLaunchInfo info) { return relaunch_->from_guard(std::move(info)); });
    }

    bool window_shown() override {
        if (wxThread::IsMain()) return frame_ != nullptr && frame_->IsShown();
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
        if (proof_) proof_->engine_started(std::move(still_running));
    }

    void withdraw_for_update() override {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        CallAfter([this, done] {
            if (frame_ != nullptr) frame_->Hide();
            // Destroyed, not hidden: every kind of tray host lets go of an icon whose owner is gone.
            withdrawn_trays_ = !trays_.empty();
            trays_.clear();
            done->set_value();
        });
        (void)finished.wait_for(std::chrono::seconds(5));
    }

    void return_from_update() override {
        CallAfter([this] {
            if (std::exchange(withdrawn_trays_, false) && tray_config_) {
                auto tray = create_tray_icon(*tray_config_);
                if (tray) trays_.push_back(std::move(*tray));
            }
        });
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
                UiAway away(events_);
                on_menu(item);
            };
        if (config.title.empty()) config.title = config_.product_name;
        if (config.app_id.empty()) config.app_id = config_.identifier;
        // Kept, so that the icon can be made again after an update gave it up and was rolled back.
        tray_config_ = config;
        return create_tray_icon(std::move(config));
    }
    void keep_tray(std::unique_ptr<TrayIcon> tray) override { trays_.push_back(std::move(tray)); }
    bool tray_shown() const override {
        return std::any_of(trays_.begin(), trays_.end(), [](const auto& t) { return t->shown_by_host(); });
    }

private:
    void on_close(wxCloseEvent& event) {
        bool veto = false;
        if (parts_.window_event) parts_.window_event(*this, *frame_, WindowEvent::close_requested, veto);
        if (veto && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    }

    void open_externally(const std::string& url) {
        if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:"))
            (void)spawn_detached(platform::url_opener(), {url}, false);
    }

    void on_navigating(wxWebViewEvent& event) {
        const std::string url = event.GetURL().utf8_string();
        if (is_app_url(url)) return;
        event.Veto();
        open_externally(url);
    }

    void on_new_window(wxWebViewEvent& event) { open_externally(event.GetURL().utf8_string()); }

    bool queue_event(std::string_view name, std::string_view message) {
        PageEvent event{std::string(name), {}};
        append_ascii_string_literal(event.literal, message);
        // The UI thread never waits for itself; every other emitter waits while the page catches up.
        if (events_.add(std::move(event), /*may_wait=*/!wxThread::IsMain())) CallAfter([this] { deliver_events(); });
        return true;
    }

    // Sends the next batch of page events as one script, unless the last one is still running.
    void deliver_events() {
        if (batch_in_flight_) {
            events_.unschedule();  // the running batch's end delivers the next one
            return;
        }
        auto batch = events_.take();
        std::string script = "if(window.__TARNIK__){const d=window.__TARNIK__.__deliver;";
        bool any = false;
        for (auto& event : batch) {
            if (!page_.listeners().has_listener(event.name)) {
                hold(std::move(event));
                continue;
            }
            script += "d(";
            script += event.literal;
            script += ");";
            any = true;
        }
        script += '}';
        if (!any) {
            if (events_.reschedule()) CallAfter([this] { deliver_events(); });
            return;
        }
        batch_in_flight_ = true;
        platform::run_page_script(webview_->GetNativeBackend(), script,
                                  [this, generation = batch_generation_] { batch_done(generation); });
        // Should the web view never report the script's end, delivery goes on after a while.
        batch_timer_.StartOnce(10000);
    }

    void hold(PageEvent event) { held_.hold(std::move(event)); }

    void release_held(const std::string& name) {
        auto events = held_.release(name);
        if (events.empty()) return;
        if (events_.push_front(std::move(events))) CallAfter([this] { deliver_events(); });
    }

    // The end of the batch of `generation` (a late end of a batch given up on is ignored).
    void batch_done(std::uint64_t generation) {
        if (!batch_in_flight_ || generation != batch_generation_) return;
        ++batch_generation_;
        batch_timer_.Stop();
        batch_in_flight_ = false;
        if (events_.reschedule()) deliver_events();
    }

    // An answer reaches only the document that made the call: one that was reloaded away gets
    // nothing, and its successor could not tell the answer from one to its own call.
    void reply(const PageCall& call, const Result<Json>& result) {
        std::string script = deliver_script(reply_message(call, result));
        const auto send = [this, call, script = std::move(script)] {
            if (page_.is_current(call)) webview_->RunScriptAsync(script);
        };
        if (wxThread::IsMain()) send();
        else CallAfter(send);
    }

    void on_script_message(const std::string& text) {
        // Only the app's own page gets an answer.
        if (!is_app_url(webview_->GetCurrentURL().utf8_string())) return;
        auto message = parse_bridge_message(text);
        if (!message) return;
        // A document that is gone gets no answer; the first word of a new one resets the page's listeners.
        if (!page_.accept(message->page)) return;
        const PageCall id = page_.call(message->id);  // the call's id, with the document that made it
        const Json& body = message->body;
        const auto text_member = [&](const char* key) -> const std::string* {
            auto it = body.find(key);
            return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        if (message->op == "invoke") {
            const std::string* command = text_member("command");
            const Json args = body.contains("args") ? body["args"] : Json::object();
            if (command == nullptr) return reply(id, fail("malformed bridge message"));
            if (proof_) proof_->page_called(*command);
            // A synchronous command may wait for the engine to take its line.
            UiAway away(events_);
            dispatch(parts_.commands, context(), *command, args, [this, id](Result<Json> r) { reply(id, r); });
            return;
        }
        if (!is_granted(message->op)) return reply(id, fail(permission_error(message->op)));
        if (message->op == "event.listen") {
            const std::string* name = text_member("event");
            if (name == nullptr) return reply(id, fail("event name missing"));
            reply(id, Json(page_.listeners().add(*name)));
            // After the reply, so the page has its listener in place when they come.
            release_held(*name);
            return;
        }
        if (message->op == "event.unlisten") {
            auto l = body.find("listener");
            if (l != body.end() && l->is_number_integer()) page_.listeners().remove(l->get<std::int64_t>());
            return reply(id, Json(nullptr));
        }
        if (message->op == "event.emit" || message->op == "event.emit_to") {
            const std::string* name = text_member("event");
            if (name == nullptr) return reply(id, fail("event name missing"));
            emit(*name, body.contains("payload") ? body["payload"] : Json(nullptr));
            return reply(id, Json(nullptr));
        }
        if (message->op == "window.set_title") {
            const std::string* title = text_member("title");
            if (title == nullptr) return reply(id, fail("title missing"));
            frame_->SetTitle(wxString::FromUTF8(*title));
            return reply(id, Json(nullptr));
        }
        if (message->op == "window.start_dragging") {
            platform::start_window_drag(frame_->GetHandle());
            return reply(id, Json(nullptr));
        }
        reply(id, fail(permission_error(message->op)));
    }

    CommandContext& context() {
        if (!context_) {
            EngineState* engine = state<EngineState>();
            if (engine == nullptr) fatal("no engine state is registered");
            context_.emplace(CommandContext{*engine, *this});
        }
        return *context_;
    }

    AppBuilder::Parts parts_;
    AppConfig config_;
    SingleInstance& guard_;
    MainFrame* frame_ = nullptr;
    wxWebView* webview_ = nullptr;
    PageSession page_;
    PageEventQueue events_;
    HeldEvents held_;
    bool batch_in_flight_ = false;
    std::uint64_t batch_generation_ = 0;
    wxTimer batch_timer_;
    std::vector<std::unique_ptr<TrayIcon>> trays_;
    std::optional<TrayConfig> tray_config_;
    bool withdrawn_trays_ = false;
    // An updated launcher's proof to the predecessor that waits for it; none for an ordinary start.
    std::unique_ptr<ProofGate> proof_;
    std::optional<CommandContext> context_;
    std::optional<RelaunchRoute> relaunch_;
    int exit_status_ = 0;
    bool exit_requested_ = false;
    wxDirDialog* picker_ = nullptr;  // the folder picker while it is open
};

}  // namespace

AppBuilder& AppBuilder::single_instance(std::string identifier, SecondLaunchHandler handler) {
    parts_.instance_id = std::move(identifier);
    parts_.second_launch = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::start_check(StartCheck check) {
    parts_.start_check = std::move(check);
    return *this;
}

AppBuilder& AppBuilder::companion_launcher() {
    parts_.companion = true;
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    parts_.setup = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    parts_.window_event = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(std::span<const Command> commands) {
    parts_.commands = commands;
    return *this;
}

int AppBuilder::run(const AppConfig& config, int argc, char** argv) {
    // A second launch hands its arguments to the running instance and ends here, before any
    // window, tray icon or engine exists.
    SingleInstance guard;
    if (!parts_.instance_id.empty()) {
        std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (guard.acquire(parts_.instance_id, args) == SingleInstance::Outcome::handed_over) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    // An updated launcher's predecessor is alive and finishes its own install; otherwise an
    // install that did not end is finished or undone before anything else.
    if (guard.handover() == nullptr && parts_.start_check) {
        if (auto instead = parts_.start_check()) {
            guard.release();
            (*instead)();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    // An updated launcher whose predecessor ran hidden in the tray, unattended, comes back the same way.
    AppConfig effective = config;
    if (const HandoverState* handover = guard.handover(); handover != nullptr && handover->hidden)
        effective.window.visible = false;
    auto* app = new ShellApp(std::move(parts_), effective, guard);
    wxApp::SetInstance(app);
    // The launcher takes no command-line options, and neither may the toolkit.
    int wx_argc = std::min(argc, 1);
    if (!wxEntryStart(wx_argc, argv)) fatal("the toolkit cannot be initialised");
    if (!app->CallOnInit()) fatal("the application cannot be initialised");
    const int status = app->OnRun();
    // The process ends here, from the UI thread, with nothing torn down: the engine reader, task
    // threads and the instance listener may still run, and each of them reaches into the
    // application (page events, replies, the second-launch handler). Destroying the application
    // and the toolkit first, as wxEntry does, would leave them a moment of freed memory; their
    // calls now land in an event queue that nobody runs any more. Nothing of theirs needs to
    // finish, and the engine learns of the end by the end of its input.
    // An updated launcher on trial quits in an orderly way: its predecessor keeps it.
    guard.say_goodbye();
    guard.release();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tarnik
