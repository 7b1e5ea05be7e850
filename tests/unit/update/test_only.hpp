#pragma once
// What of the update library only the tests (and the fuzz targets) call; the launcher itself never
// does. Each is a thin form of a product function: for an archive held in memory (made or read by
// hand; a download never is), for an `apply` that needs no version, or a single step of what the
// product does in one go.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/utf8.hpp"
#include "tarnik/build_settings.hpp"
#include "update/apply.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/place.hpp"
#include "update/signature.hpp"
#include "update/state_file.hpp"

namespace tarnik {

// An archive's bytes in memory (an archive made or read by hand; a download never is).
using ArchiveBytes = std::string;

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(std::string_view bytes) {
    const auto digest = sha256(bytes);
    return digest ? hex_lower(digest->data(), digest->size()) : std::string();
}

// verify_signature for an archive in memory: the same checks, with `archive` as the signed bytes.
// Defined in the update library beside the one for the archive file, with which it shares every
// step but the reading.
Status verify_signature(std::string_view archive, std::string_view signature_text,
                        std::string_view public_key = kUpdatePublicKey,
                        std::optional<SignedFor> signed_for = std::nullopt);

// The versions a trusted comment names: the values of its "version:" words (words are separated
// by spaces or tabs), e.g. "version:0.1.112 file:TARNIK-0.1.112.tar.gz" names 0.1.112. Releases
// signed before the launcher read versions name none.
inline std::vector<std::string_view> signed_versions(std::string_view trusted_comment) {
    return signed_words(trusted_comment, "version:");
}

// apply_update_in for an archive in memory: it is first written to the archive file in
// `env.temp_dir`.
inline Status apply_update_in(ArchiveBytes archive, const ApplyEnvironment& env) {
    // Nothing is written for a launcher that could not be replaced anyway.
    if (auto where = running_bundle_of(env.executable); !where) return fail(where.error());
    if (env.before_step) env.before_step(ApplyStep::write_archive);
    auto file = create_archive_file(archive_file_path(env.temp_dir, env.pid));
    if (!file) return fail(file.error());
    if (auto written = append_archive(*file, archive); !written) return written;
    // From here on the bytes live in the file; give the memory back before tar runs.
    ArchiveBytes().swap(archive);
    return apply_update_in(std::move(*file), env);
}

// install_update_from for an `apply` that needs no version.
inline Result<Json> install_update_from(const UpdateChannel& channel, const std::filesystem::path& archive_path,
                                        const std::function<Failure(ArchiveFile)>& apply,
                                        const DownloadProgress& progress = nullptr, const InstallGuards& guards = {}) {
    return install_update_from(
        channel, archive_path, [&apply](ArchiveFile archive, const std::string&) { return apply(std::move(archive)); },
        progress, guards);
}

// Records `version` in `file` as one that could not start here.
inline Status record_failed(const StateFile& file, std::string_view version) {
    if (trim_unicode_space(version).empty()) return {};
    return file.update([&](LauncherState& state) { remember_failed(state, version); });
}

}  // namespace tarnik
