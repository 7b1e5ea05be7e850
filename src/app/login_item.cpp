#include "app/login_item.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

namespace fs = std::filesystem;

bool started_at_login(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && argv[i] == kLoginStartArgument) return true;
    return false;
}

bool started_at_login(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == kLoginStartArgument) return true;
    return false;
}

std::optional<fs::path> autostart_entry_path(std::string_view app_id, const char* xdg_config_home, const char* home) {
    const std::string name = std::string(app_id) + ".desktop";
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return fs::path(xdg_config_home) / "autostart" / name;
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / "autostart" / name;
    return std::nullopt;
}

namespace {

// An argument of an Exec key: quoted, with the characters the quoting reserves escaped, and
// percent signs doubled, since a lone one would start a field code.
std::string exec_argument(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// A value of the string type: a backslash is written twice. Control characters never get here.
std::string string_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The string type's escapes undone; none for an escape the type does not have.
std::optional<std::string> unescape_string(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

// The program of an Exec line as exec_argument wrote it, followed by the login argument alone.
std::optional<std::string> quoted_program(std::string_view exec) {
    if (!exec.starts_with('"')) return std::nullopt;
    std::string program;
    std::size_t i = 1;
    for (; i < exec.size() && exec[i] != '"'; ++i) {
        char c = exec[i];
        if (c == '\\') {
            if (++i == exec.size()) return std::nullopt;
            c = exec[i];
            if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
        } else if (c == '%') {
            if (++i == exec.size() || exec[i] != '%') return std::nullopt;
        }
        program += c;
    }
    if (i == exec.size()) return std::nullopt;
    if (exec.substr(i + 1) != " " + std::string(kLoginStartArgument)) return std::nullopt;
    return program;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string, std::less<>> entry_keys(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    bool in_entry = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_entry || line.starts_with('#') || eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        keys.insert_or_assign(std::string(key), std::string(value));  // the last of a repeated key counts
    }
    return keys;
}

}  // namespace

Result<std::string> autostart_entry_text(const fs::path& executable) {
    const std::string& path = executable.native();
    if (!executable.is_absolute() || !is_valid_utf8(path)) return fail("the launcher's path cannot start it at login");
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return fail("the launcher's path cannot start it at login");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=TARNIK\n"
           "Comment=TARNIK 런처\n"
           "Icon=tarnik-launcher\n"
           "Exec=" +
           string_value(exec_argument(path)) + " " + std::string(kLoginStartArgument) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<fs::path> autostart_entry_executable(std::string_view text) {
    const auto keys = entry_keys(text);
    const auto key = [&](std::string_view name) -> std::string_view {
        const auto it = keys.find(name);
        return it == keys.end() ? std::string_view{} : std::string_view(it->second);
    };
    if (key("Type") != "Application" || key("Hidden") == "true" || key("X-GNOME-Autostart-enabled") == "false")
        return std::nullopt;
    const auto exec = unescape_string(key("Exec"));
    if (!exec) return std::nullopt;
    auto program = quoted_program(*exec);
    if (!program || program->empty() || (*program)[0] != '/') return std::nullopt;
    return fs::path(std::move(*program));
}

std::optional<fs::path> XdgLoginItem::named() const {
    // A desktop entry is a few hundred bytes; anything far larger is not ours.
    constexpr std::uintmax_t kMost = 64 * 1024;
    std::error_code error;
    const auto size = fs::file_size(entry_, error);
    if (error || size > kMost) return std::nullopt;
    std::ifstream in(entry_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return autostart_entry_executable(text);
}

bool XdgLoginItem::enabled() const { return named().has_value(); }

Status XdgLoginItem::enable() {
    auto text = autostart_entry_text(executable_);
    if (!text) return fail(text.error());
    std::error_code error;
    fs::create_directories(entry_.parent_path(), error);
    if (error) return fail(os_error_text(error.value()));
    // The desktop reads the entry as the user does; it holds nothing private.
    return write_file_atomically(entry_, *text, 0644);
}

Status XdgLoginItem::disable() {
    std::error_code error;
    fs::remove(entry_, error);
    if (error && error.value() != ENOENT) return fail(os_error_text(error.value()));
    return {};
}

Status XdgLoginItem::follow_move() {
    const auto program = named();
    if (!program || *program == executable_) return {};
    return enable();
}

LoginPolicy::LoginPolicy(std::unique_ptr<LoginItem> item, bool started_at_login, Marks marks)
    : item_(std::move(item)), at_login_(started_at_login), marks_(std::move(marks)) {
    if (!item_) return;
    if (auto moved = item_->follow_move(); !moved)
        log_error("opening at login cannot follow the moved app: " + moved.error());
}

bool LoginPolicy::on() const { return item_ && item_->state() != LoginItemState::off; }

void LoginPolicy::toggle() {
    if (!item_) return;
    const bool want = item_->state() == LoginItemState::off;
    if (auto set = item_->set(want); !set) {
        log_error(std::string("opening at login cannot be switched ") + (want ? "on" : "off") + ": " + set.error());
        return;
    }
    log_info(want ? "opening at login switched on" : "opening at login switched off");
    if (want && item_->state() == LoginItemState::needs_approval) item_->open_approval_settings();
}

bool LoginPolicy::engine_status(bool signed_in) {
    const bool first = !std::exchange(first_status_seen_, true);
    // The mark is read once a run: statuses come often.
    if (signed_in && item_ && marks_.offered && !std::exchange(offer_settled_, true) && !marks_.offered()) {
        if (auto set = item_->set(true); set) {
            log_info("opening at login switched on at the first sign-in");
            if (marks_.offer) marks_.offer();
        } else {
            log_error("opening at login cannot be switched on: " + set.error());
        }
    }
    if (!first || !at_login_ || signed_in || window_decided_) return false;
    window_decided_ = true;
    return true;
}

bool LoginPolicy::tray_known(bool shown_by_host) {
    if (!at_login_ || shown_by_host || window_decided_) return false;
    window_decided_ = true;
    return true;
}

#if !defined(__APPLE__)
std::unique_ptr<LoginItem> system_login_item() {
    auto entry = autostart_entry_path(kAppIdentifier, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    auto executable = current_exe_path();
    if (!entry || !executable) return nullptr;
    return std::make_unique<XdgLoginItem>(std::move(*entry), fs::path(*executable));
}
#endif

}  // namespace tarnik
