// Systems without code signatures on the bundle: nothing to hold a new bundle to.
#include "update/code_signature.hpp"

namespace tarnik {

Status new_bundle_keeps_running_signer(const std::filesystem::path&) { return {}; }

}  // namespace tarnik
