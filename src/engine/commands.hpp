#pragma once
// The commands through which the page acts on the engine. Each writes one line and does not
// wait for the engine's answer, which comes back later as a page event.
#include <optional>
#include <string>

#include "engine/engine.hpp"

namespace tarnik {

inline constexpr std::string_view kFolderPickerTitle = "작업 폴더(TARNIK 루트) 선택";

Status start_engine(EngineState& state, const std::string& jwt, const std::optional<std::string>& email,
                    const std::optional<std::string>& name);
Status engine_logout(EngineState& state);
Status engine_retry(EngineState& state);
Status list_orgs(EngineState& state);
Status select_org(EngineState& state, const std::string& org_id, const std::optional<std::string>& org_name,
                  const std::optional<std::string>& org_locale);

// Asks for a folder (off the UI thread), then sends "setRoot". Null when cancelled; the path
// text when the line was written; the send error otherwise.
Result<std::optional<std::string>> change_workspace(EngineState& state, ShellPort& shell);

// Sent by the tray's quit item before the launcher exits; the result is not looked at.
void send_quit(EngineState& state);

}  // namespace tarnik
