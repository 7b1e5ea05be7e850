#pragma once
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/shell_port.hpp"

namespace tarnik {

// The newer published version as text, or null.
Result<Json> check_update();

// Null when nothing newer is published; an error text on failure; does not return after a
// completed install.
Result<Json> install_update(ShellPort& shell);

}  // namespace tarnik
