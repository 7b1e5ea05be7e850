#include "desk.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace halvorin {
namespace {

using Json = nlohmann::json;

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A member that must be text when present: absent and null give nullopt; any other type makes the
// whole command malformed.
struct Malformed {};
std::optional<std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Malformed{};
    return it->get<std::string>();
}
std::string required_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw Malformed{};
    return it->get<std::string>();
}

const Workspace* find_workspace(std::string_view id) {
    for (const Workspace& w : workspace_catalogue())
        if (w.id == id) return &w;
    return nullptr;
}

}  // namespace

const std::vector<Workspace>& workspace_catalogue() {
    static const std::vector<Workspace> catalogue = {
        {"ws-seoul", "서울 스튜디오", "ko"},
        {"ws-london", "London Office", "en"},
        {"ws-osaka", "大阪ラボ", "ja"},
        {"ws-taipei", "台北工作室", "zh-TW"},
    };
    return catalogue;
}

Desk::Desk(StateStore store, Diagnostic diagnostic) : store_(std::move(store)), diagnostic_(std::move(diagnostic)) {
    std::string note;
    state_ = store_.load(note);
    if (!note.empty()) diagnostic_(note);
}

std::string Desk::start_line() { return status_line(); }

std::string Desk::status_line() const {
    Json status = {{"evt", "status"},
                   {"loggedIn", state_.session.has_value()},
                   {"rejected", false},
                   {"email", nullptr},
                   {"name", nullptr},
                   {"orgId", nullptr},
                   {"orgName", nullptr},
                   {"orgLocale", nullptr},
                   {"root", text_or_null(state_.root)}};
    if (state_.session) {
        status["email"] = text_or_null(state_.session->email);
        status["name"] = text_or_null(state_.session->name);
    }
    if (state_.session && state_.workspace) {
        status["orgId"] = state_.workspace->id;
        status["orgName"] = state_.workspace->name;
        status["orgLocale"] = state_.workspace->locale;
    }
    return compact(status);
}

void Desk::commit(DeskState next) {
    if (next == state_) return;
    state_ = std::move(next);
    if (std::string err = store_.save(state_); !err.empty()) diagnostic_("could not save the state: " + err);
}

Desk::Reply Desk::handle(std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty()) return {};
    Json message = Json::parse(line.begin(), line.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        diagnostic_("ignored a line that is not a JSON object");
        return {};
    }
    auto cmd_it = message.find("cmd");
    if (cmd_it == message.end() || !cmd_it->is_string()) {
        diagnostic_("ignored a line without a \"cmd\" text");
        return {};
    }
    const std::string cmd = cmd_it->get<std::string>();

    try {
        Reply reply;
        if (cmd == "quit") {
            reply.quit = true;
            return reply;
        }
        if (cmd == "session") {
            Session session{required_text(message, "jwt"), optional_text(message, "email"),
                            optional_text(message, "name")};
            if (session.jwt.empty()) {
                diagnostic_("refused a session without a token");
            } else {
                DeskState next = state_;
                // A workspace belongs to the account that chose it.
                if (!state_.session || state_.session->email != session.email) next.workspace.reset();
                next.session = std::move(session);
                commit(std::move(next));
            }
        } else if (cmd == "logout") {
            DeskState next = state_;
            next.session.reset();
            next.workspace.reset();
            commit(std::move(next));
        } else if (cmd == "retry") {
            // This engine never refuses a sign-in, so there is nothing to try again: it only
            // reports where it stands.
        } else if (cmd == "listOrgs") {
            Json orgs = Json::array();
            if (state_.session) {
                for (const Workspace& w : workspace_catalogue())
                    orgs.push_back({{"id", w.id}, {"name", w.name}, {"locale", w.locale}});
            }
            reply.lines.push_back(compact({{"evt", "orgSelect"}, {"orgs", orgs}}));
            return reply;
        } else if (cmd == "selectOrg") {
            std::string id = required_text(message, "orgId");
            optional_text(message, "orgName");    // type-checked; the engine's own name is used
            optional_text(message, "orgLocale");  // likewise its own locale
            const Workspace* workspace = find_workspace(id);
            if (!state_.session) {
                diagnostic_("refused a workspace choice while signed out");
            } else if (workspace == nullptr) {
                diagnostic_("refused an unknown workspace");
            } else {
                DeskState next = state_;
                next.workspace = *workspace;
                commit(std::move(next));
            }
        } else if (cmd == "setRoot") {
            std::string path = required_text(message, "path");
            std::error_code ec;
            std::filesystem::path root(path);
            if (!root.is_absolute() || !std::filesystem::is_directory(root, ec)) {
                diagnostic_("refused a data root that is not an existing folder: " + path);
            } else {
                DeskState next = state_;
                next.root = std::move(path);
                commit(std::move(next));
            }
        } else {
            diagnostic_("ignored an unknown command");
            return {};
        }
        reply.lines.push_back(status_line());
        return reply;
    } catch (const Malformed&) {
        diagnostic_("ignored a \"" + cmd + "\" line with a missing or mistyped member");
        return {};
    }
}

}  // namespace halvorin
