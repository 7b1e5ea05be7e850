#pragma once
// The launcher's own record, one small JSON file per user: the versions that could not start here
// (so that no start downloads and tries them again), the journal of an install under way (so
// that a launcher killed half-way is finished or undone at the next start), whether opening
// at login was switched on once, at the first sign-in (so that a user who switched it off again is
// not overruled at the next one; whether it is on is the system's record alone), and this
// install's place in the line of a staged rollout (so that it keeps its place). It holds nothing
// else: no account, no token, no setting. A damaged file reads as empty and is written
// anew; every write goes to a temporary file that then replaces the old one.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

// Which folder entry a path named when it was recorded: a bundle is known by its folder's
// identity, which a rename keeps, not by a name that another bundle may have taken since.
struct EntryId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const EntryId&) const = default;
};

// The identity of what lies at `path` (links not followed); nothing when nothing lies there.
std::optional<EntryId> entry_id(const std::filesystem::path& path);

// An install between its download and its end.
struct InstallJournal {
    enum class Phase {
        unpacking,  // the bundles have not been touched yet
        swapping,   // the new bundle may be in place, the old one at the backup path (or in the
                    // extraction folder just after the exchange); not yet proved
        trial,      // the new version proved itself and is on trial
    };
    Phase phase = Phase::unpacking;
    std::filesystem::path bundle;  // the running bundle's path
    long pid = 0;                  // the installing process (names the extraction folder and archive)
    std::string from_version;
    std::string to_version;
    EntryId old_bundle;  // the running bundle's folder before the swap
    EntryId new_bundle;  // the unpacked bundle's folder (set from the swap on)

    bool operator==(const InstallJournal&) const = default;
};

struct LauncherState {
    std::vector<std::string> failed_versions;  // versions that did not start here, oldest first
    std::optional<InstallJournal> install;
    bool login_item_offered = false;  // opening at login was switched on at a first sign-in
    // This install's place in the line of a staged rollout, in [0, 1): drawn at random once, kept
    // here, never sent anywhere.
    std::optional<double> rollout_position;
    bool operator==(const LauncherState&) const = default;
};

// A position in [0, 1), uniform, from the system's random source.
double draw_rollout_position();

// How many failed versions are kept: a channel that ships a broken release now and then must not
// grow the file without end; the oldest goes first.
inline constexpr std::size_t kMaxFailedVersions = 32;

// Records `version` (without surrounding white space) in `state` as one that could not start
// here, as the newest.
void remember_failed(LauncherState& state, std::string_view version);

// The text of a state and back. Reading is total: anything damaged, of the wrong type or of
// another shape reads as what it can of it (a damaged journal as none), never as an error.
std::string state_text(const LauncherState& state);
LauncherState read_state_text(std::string_view text);

// The folder of the launcher's own files: macOS ~/Library/Application Support/<identifier>;
// elsewhere $XDG_STATE_HOME/tarnik (~/.local/state/tarnik when unset or not absolute). Empty
// when there is no home folder.
std::filesystem::path launcher_state_dir();

class StateFile {
public:
    // The state file in `dir` ("state.json"); the folder is made (owner-only) when first written.
    explicit StateFile(std::filesystem::path dir);

    // The state as it is on disk; empty for a missing or damaged file.
    LauncherState load() const;

    // Reads, changes and writes the state under a lock, so that two launchers of one user do not
    // lose each other's changes. Fails with the operating system's text when it cannot be written.
    Status update(const std::function<void(LauncherState&)>& change) const;

    // Whether `version` is recorded as one that could not start here.
    bool failed(std::string_view version) const;

    // This install's place in the line of a staged rollout: the one kept in the file, or, when
    // there is none (or one that is not a number in [0, 1)), one from `draw`, kept from then on.
    // When the file cannot be written the drawn position still answers, for this time only.
    double rollout_position(const std::function<double()>& draw = draw_rollout_position) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// The user's own state file (launcher_state_dir()).
const StateFile& launcher_state_file();

}  // namespace tarnik
