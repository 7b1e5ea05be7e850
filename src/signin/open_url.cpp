#include "signin/signin.hpp"
#include "support/process.hpp"

namespace tarnik {

Status open_url(const std::string& url) {
#if defined(__APPLE__)
    static const std::string opener = "open";
#else
    static const std::string opener = "xdg-open";
#endif
    // The URL is one argument of an argument vector, never text for a shell.
    return spawn_detached(opener, {url}, false);
}

}  // namespace tarnik
