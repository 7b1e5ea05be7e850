#include "support/failure.hpp"

namespace tarnik {

std::string_view reason_name(Reason reason) {
    switch (reason) {
        case Reason::unspecified: return {};
        case Reason::channel_unreachable: return "channel.unreachable";
        case Reason::channel_malformed: return "channel.malformed";
        case Reason::channel_too_large: return "channel.too_large";
        case Reason::channel_needs_macos: return "channel.needs_macos";
        case Reason::channel_known_not_to_start: return "channel.known_not_to_start";
        case Reason::channel_not_retried: return "channel.not_retried";
        case Reason::download_failed: return "download.failed";
        case Reason::download_too_large: return "download.too_large";
        case Reason::download_too_small: return "download.too_small";
        case Reason::download_digest_mismatch: return "download.digest_mismatch";
        case Reason::signature_malformed: return "signature.malformed";
        case Reason::signature_bad_key: return "signature.bad_key";
        case Reason::signature_legacy: return "signature.legacy";
        case Reason::signature_other_key: return "signature.other_key";
        case Reason::signature_comment_forged: return "signature.comment_forged";
        case Reason::signature_invalid: return "signature.invalid";
        case Reason::signature_version_mismatch: return "signature.version_mismatch";
        case Reason::signature_file_mismatch: return "signature.file_mismatch";
        case Reason::signature_no_version: return "signature.no_version";
        case Reason::signature_other_signer: return "signature.other_signer";
        case Reason::signature_check_failed: return "signature.check_failed";
        case Reason::place_translocated: return "place.translocated";
        case Reason::place_disk_image: return "place.disk_image";
        case Reason::place_read_only: return "place.read_only";
        case Reason::place_other_file_system: return "place.other_file_system";
        case Reason::place_not_writable: return "place.not_writable";
        case Reason::place_no_space: return "place.no_space";
        case Reason::install_busy: return "install.busy";
        case Reason::install_forbidden_entry: return "install.forbidden_entry";
        case Reason::install_outside_bundle: return "install.outside_bundle";
        case Reason::install_too_large_unpacked: return "install.too_large_unpacked";
        case Reason::install_unreadable_listing: return "install.unreadable_listing";
        case Reason::install_missing_library: return "install.missing_library";
        case Reason::install_other_loader: return "install.other_loader";
        case Reason::install_needs_newer_system: return "install.needs_newer_system";
        case Reason::install_no_arm64: return "install.no_arm64";
        case Reason::install_rolled_back: return "install.rolled_back";
        case Reason::install_failed: return "install.failed";
        case Reason::engine_not_running: return "engine.not_running";
        case Reason::engine_stalled: return "engine.stalled";
        case Reason::engine_missing: return "engine.missing";
        case Reason::child_input_stalled: return "child.input_stalled";
        case Reason::signin_cancelled: return "signin.cancelled";
        case Reason::signin_timed_out: return "signin.timed_out";
        case Reason::signin_no_code: return "signin.no_code";
        case Reason::signin_refused: return "signin.refused";
        case Reason::signin_unreachable: return "signin.unreachable";
    }
    return {};
}

}  // namespace tarnik
