#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnik {

namespace {
// strerror_r comes in two flavours; overloads pick whichever this libc has.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* pick(const char* msg, const char*) { return msg; }
}  // namespace

std::string os_error_text(int code) {
    char buf[256] = {0};
    const char* msg = pick(strerror_r(code, buf, sizeof buf), buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace tarnik
