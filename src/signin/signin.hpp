#pragma once
#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

// Browser sign-in with PKCE and a loopback redirect; resolves with {"email","jwt","name"}.
Result<Json> google_login();

}  // namespace tarnik
