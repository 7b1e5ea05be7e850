#include "engine/commands.hpp"

#include "support/utf8.hpp"

namespace tarnik {

namespace {
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Status send_cmd(EngineState& state, const char* cmd) { return send_engine(state, Json{{"cmd", cmd}}); }
}  // namespace

Status start_engine(EngineState& state, const std::string& jwt, const std::optional<std::string>& email,
                    const std::optional<std::string>& name) {
    return send_engine(
        state, Json{{"cmd", "session"}, {"jwt", jwt}, {"email", text_or_null(email)}, {"name", text_or_null(name)}});
}

Status engine_logout(EngineState& state) { return send_cmd(state, "logout"); }
Status engine_retry(EngineState& state) { return send_cmd(state, "retry"); }
Status list_orgs(EngineState& state) { return send_cmd(state, "listOrgs"); }

Status select_org(EngineState& state, const std::string& org_id, const std::optional<std::string>& org_name,
                  const std::optional<std::string>& org_locale) {
    return send_engine(state, Json{{"cmd", "selectOrg"},
                                   {"orgId", org_id},
                                   {"orgName", text_or_null(org_name)},
                                   {"orgLocale", text_or_null(org_locale)}});
}

Result<std::optional<std::string>> change_workspace(EngineState& state, ShellPort& shell) {
    auto chosen = shell.pick_folder(std::string(kFolderPickerTitle));
    if (!chosen) return std::optional<std::string>{};
    std::string path = utf8_lossy(*chosen);
    if (auto sent = send_engine(state, Json{{"cmd", "setRoot"}, {"path", path}}); !sent) return fail(sent.error());
    return std::optional<std::string>{std::move(path)};
}

void send_quit(EngineState& state) {
    // The engine ends because we asked it to: it is not started again.
    stop_restarting(state);
    (void)send_cmd(state, "quit");
}

}  // namespace tarnik
