#include "signin/signin.hpp"
#include "support/process.hpp"

namespace tarnik {

Status open_url(const std::string& url) {
#if defined(__APPLE__)
    // By its path, as tar is run: a program named "open" earlier on the search path is not it.
    static const std::string opener = "/usr/bin/open";
#else
    static const std::string opener = "xdg-open";
#endif
    // The URL is one argument of an argument vector, never text for a shell.
    return spawn_detached(opener, {url}, false);
}

}  // namespace tarnik
