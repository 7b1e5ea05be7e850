#include "app/command_table.hpp"

#include <exception>
#include <memory>
#include <optional>

#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "signin/signin.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "tarnik/build_settings.hpp"
#include "update/check.hpp"
#include "update/install.hpp"

namespace tarnik {

namespace {

Result<Json> null_or_error(Status s) {
    if (!s) return fail(s.error());
    return Json(nullptr);
}

const std::vector<Command>& table() {
    static const std::vector<Command> commands = {
        {"start_engine",
         {{"jwt", ArgKind::text}, {"email", ArgKind::optional_text}, {"name", ArgKind::optional_text}},
         false,
         [](CommandContext& c, const Args& a) {
             never_log(*a[0]);  // the session token the page kept: the log never holds it
             return null_or_error(start_engine(c.engine, *a[0], a[1], a[2]));
         }},
        {"engine_logout",
         {},
         false,
         [](CommandContext& c, const Args&) { return null_or_error(engine_logout(c.engine)); }},
        {"engine_retry",
         {},
         false,
         [](CommandContext& c, const Args&) { return null_or_error(engine_retry(c.engine)); }},
        {"select_org",
         {{"orgId", ArgKind::text}, {"orgName", ArgKind::optional_text}, {"orgLocale", ArgKind::optional_text}},
         false,
         [](CommandContext& c, const Args& a) { return null_or_error(select_org(c.engine, *a[0], a[1], a[2])); }},
        {"list_orgs", {}, false, [](CommandContext& c, const Args&) { return null_or_error(list_orgs(c.engine)); }},
        {"app_version",
         {},
         false,
         [](CommandContext&, const Args&) -> Result<Json> { return Json(std::string(kAppVersion)); }},
        {"change_workspace",
         {},
         true,
         [](CommandContext& c, const Args&) -> Result<Json> {
             auto r = change_workspace(c.engine, c.shell);
             if (!r) return fail(r.error());
             return *r ? Json(**r) : Json(nullptr);
         }},
        {"google_login", {}, true, [](CommandContext&, const Args&) { return google_login(); }, true},
        {"cancel_google_login",
         {},
         false,
         [](CommandContext&, const Args&) -> Result<Json> {
             cancel_google_login();
             return Json(nullptr);
         }},
        {"check_update", {}, true, [](CommandContext&, const Args&) { return check_offer(); }, true},
        {"install_update",
         {{"mode", ArgKind::optional_text}},
         true,
         [](CommandContext& c, const Args& a) {
             EngineState& engine = c.engine;
             // From the swap on, an engine that ends is not started again: one started from a
             // bundle being replaced could be half old, half new. While the archive downloads it
             // is restarted as always. After a rollback the hold's end starts it again.
             auto hold = std::make_shared<std::optional<EngineRestartHold>>();
             return install_update(
                 c.shell, [&engine] { stop_engine(engine, kEngineStopGrace); },
                 [hold, &engine] { hold->emplace(engine); }, [hold] { hold->reset(); }, a[0]);
         },
         true},
    };
    return commands;
}

}  // namespace

std::span<const Command> command_table() { return table(); }

Result<Args> check_args(const Command& command, const Json& args) {
    Args out;
    out.reserve(command.args.size());
    const auto invalid = [&](std::string_view key, const std::string& why) {
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command.name) + "`: " + why);
    };
    for (const auto& spec : command.args) {
        const Json* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) v = &*it;
        }
        if (v == nullptr || v->is_null()) {
            if (spec.kind == ArgKind::text)
                return invalid(spec.key, "command " + std::string(command.name) + " missing required key " +
                                             std::string(spec.key));
            out.emplace_back(std::nullopt);
        } else if (v->is_string()) {
            out.emplace_back(v->get<std::string>());
        } else {
            return invalid(spec.key, invalid_type_text(*v, "a string"));
        }
    }
    return out;
}

namespace {

// A body that throws still answers its call: the page would otherwise wait for ever. Nothing may
// unwind into the toolkit's callback that delivered the call either.
Result<Json> run_body(const Command& command, CommandContext& ctx, const Args& args) {
    Result<Json> result = fail("unknown error");
    try {
        result = command.body(ctx, args);
    } catch (const std::exception& e) {
        result = fail(std::string(e.what()));
    } catch (...) {}
    // What the page is not shown of a failure (the HTTP library's code, the step of a check
    // that refused) goes to the log.
    if (!result && !result.error().cause.empty() && !command.logs_its_outcome)
        log_error(std::string(command.name) + ": " + result.error().logged());
    return result;
}

}  // namespace

void dispatch(std::span<const Command> table, CommandContext& ctx, std::string_view name, const Json& args,
              Reply reply) {
    const Command* command = nullptr;
    for (const auto& c : table)
        if (c.name == name) command = &c;
    if (command == nullptr) {
        reply(fail("command " + std::string(name) + " not found"));
        return;
    }
    auto checked = check_args(*command, args);
    if (!checked) {
        reply(fail(checked.error()));
        return;
    }
    if (!command->async) {
        reply(run_body(*command, ctx, *checked));
        return;
    }
    // The reply is shared so that it can still be given if the task cannot be started. The task
    // takes its own copy of the context: the caller's may be gone before the task ends.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    std::string err = spawn_task([command, task_ctx = ctx, a = std::move(*checked), shared_reply]() mutable {
        (*shared_reply)(run_body(*command, task_ctx, a));
    });
    if (!err.empty()) (*shared_reply)(fail(err));
}

}  // namespace tarnik
