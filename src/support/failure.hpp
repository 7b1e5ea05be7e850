#pragma once
// A failure as it travels through the launcher: why it happened (a stable reason that code and
// the page decide on), the exact text the user is shown, made once where the failure is made, and
// what that text leaves out (the HTTP library's own code, the step of a check that refused) for
// the log. Code never tells failures apart by their text: a text may be reworded at any time.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnik {

// Grouped by where in the launcher's work the failure is made. The names the page receives
// (reason_name) are part of the page's contract: a reason is added, never renamed.
enum class Reason : std::uint8_t {
    unspecified,
    // The update channel: the manifest and what it offers.
    channel_unreachable,  // the manifest could not be fetched
    channel_malformed,    // the manifest is not the JSON the launcher reads
    channel_too_large,
    channel_needs_macos,  // the version offered needs a newer macOS (detail: version)
    channel_known_not_to_start,
    channel_not_retried,
    channel_rollout_waiting,  // a staged rollout has not reached this install yet
    channel_rollout_paused,
    channel_unsigned,           // no signature of the manifest could be had
    channel_signature_invalid,  // the manifest's signature is not by a trusted key, or not of it
    channel_expired,            // the manifest is signed but out of date (its expiry has passed)
    // The download of an archive.
    download_failed,
    download_too_large,
    download_too_small,
    download_digest_mismatch,
    // The archive's signature, one reason for each step that can refuse it.
    signature_malformed,       // not the four lines of a minisign signature
    signature_bad_key,         // the compiled public key cannot be read
    signature_legacy,          // not a signature over the archive's digest
    signature_other_key,       // made by another key (its key id differs)
    signature_comment_forged,  // the global signature does not cover the trusted comment
    signature_invalid,         // the signature does not match the archive
    signature_version_mismatch,
    signature_file_mismatch,
    signature_no_version,
    signature_other_signer,  // the new bundle's code signature is not the running app's signer's
    signature_check_failed,  // the code signature could not be checked at all
    // Where the app lies: what stops it from being replaced in place.
    place_translocated,
    place_disk_image,
    place_read_only,
    place_other_file_system,
    place_not_writable,
    place_no_space,
    // Unpacking, checking, swapping and proving the new version.
    install_busy,
    install_forbidden_entry,
    install_outside_bundle,
    install_too_large_unpacked,
    install_unreadable_listing,
    install_missing_library,
    install_other_loader,
    install_needs_newer_system,
    install_no_arm64,
    install_rolled_back,  // detail: new, kept
    install_failed,
    // Rebuilding the new bundle from a delta and the running bundle's own files; any of these
    // falls back to the full archive.
    delta_malformed,        // the delta's index cannot be read, or names what may not be made
    delta_old_mismatch,     // a file of the running bundle is not the one the delta was made from
    delta_result_mismatch,  // a rebuilt file is not the one the signed listing names
    delta_failed,           // the rebuild could not be done (a file, the decompressor)
    // The engine and the link to it.
    engine_not_running,
    engine_stalled,
    engine_missing,
    // A child process.
    child_input_stalled,  // it stopped reading what it is sent
    // Signing in.
    signin_cancelled,
    signin_timed_out,
    signin_no_code,
    signin_refused,
    signin_unreachable,
};

// The reason's name on the page's side ("place.not_writable"); empty for `unspecified`.
std::string_view reason_name(Reason reason);

struct Failure {
    std::string text;
    Reason reason = Reason::unspecified;
    // Left out of the text, for the log: never shown, never a secret.
    std::string cause;
    // Values the page words its own sentence with (the versions of a rollback), in order.
    std::vector<std::pair<std::string, std::string>> detail;

    Failure() = default;
    Failure(std::string t) : text(std::move(t)) {}  // NOLINT: a plain text is a failure without a reason
    Failure(const char* t) : text(t) {}             // NOLINT
    Failure(Reason r, std::string t, std::string c = {}) : text(std::move(t)), reason(r), cause(std::move(c)) {}

    // The same failure with what its text leaves out.
    Failure with_cause(std::string c) && {
        cause = std::move(c);
        return std::move(*this);
    }
    Failure with_detail(std::string key, std::string value) && {
        detail.emplace_back(std::move(key), std::move(value));
        return std::move(*this);
    }
    // The text and, when there is one, the cause: what a log line says.
    std::string logged() const { return cause.empty() ? text : text + " (" + cause + ")"; }

    // The text, where a text is all that is wanted (a log line). No conversion to std::string:
    // a failure handed on must stay whole, or its reason is lost on the way.
    operator std::string_view() const { return text; }  // NOLINT

    // Comparing texts is for tests: code compares reasons.
    friend bool operator==(const Failure& f, std::string_view t) { return f.text == t; }
    friend std::string operator+(std::string a, const Failure& f) { return std::move(a) + f.text; }
    friend std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.text; }
};

}  // namespace tarnik
