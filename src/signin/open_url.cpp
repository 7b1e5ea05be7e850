#include "signin/signin.hpp"
#include "support/process.hpp"

namespace tarnik {

std::string_view url_opener_name() {
#if defined(__APPLE__)
    // By its path, as tar is run: a program named "open" earlier on the search path is not it.
    return "/usr/bin/open";
#else
    return "xdg-open";
#endif
}

std::string opener_failure_text(std::string_view opener, int code, int signal) {
    std::string text = "브라우저를 열지 못했습니다: ";
    text += opener;
    if (code == -1)
        text += " 종료 신호 " + std::to_string(signal);
    else
        text += " 종료 코드 " + std::to_string(code);
    return text;
}

Status open_url(const std::string& url, OpenerFailed on_failure) {
    const std::string opener(url_opener_name());
    DetachedExit on_exit;
    if (on_failure) {
        // Both openers exit with 0 once the URL is handed to a browser, and with a failure when
        // none could take it ("open" when no application claims the URL, "xdg-open" when no
        // browser can be found or started).
        on_exit = [opener, on_failure = std::move(on_failure)](int code, int signal) {
            if (code != 0) on_failure(opener_failure_text(opener, code, signal));
        };
    }
    // The URL is one argument of an argument vector, never text for a shell.
    return spawn_detached(opener, {url}, false, std::move(on_exit));
}

}  // namespace tarnik
