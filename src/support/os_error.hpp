#pragma once
#include <string>

namespace tarnik {

// "{description} (os error {code})", the form every operating-system failure takes in our texts,
// e.g. "Broken pipe (os error 32)".
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error();

}  // namespace tarnik
