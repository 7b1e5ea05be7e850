#include "signin/done_page.hpp"

#include "tarnik/wordmark.hpp"

namespace tarnik {

namespace {

struct PageTexts {
    std::string_view title;
    std::string_view message;
};

PageTexts texts_for(std::string_view language) {
    if (language == "ko") return {"로그인 완료", "이 창을 닫고 TARNIK로 돌아가세요."};
    if (language == "ja") return {"ログイン完了", "このウィンドウを閉じて TARNIK に戻ってください。"};
    if (language == "zh") return {"登录成功", "您可以关闭此窗口，返回 TARNIK。"};
    return {"Signed in", "You can close this window and return to TARNIK."};
}

PageTexts not_completed_texts_for(std::string_view language) {
    if (language == "ko") return {"로그인 미완료", "로그인이 완료되지 않았습니다. 이 창을 닫고 TARNIK로 돌아가세요."};
    if (language == "ja")
        return {"ログイン未完了", "ログインは完了していません。このウィンドウを閉じて TARNIK に戻ってください。"};
    if (language == "zh") return {"登录未完成", "登录没有完成。您可以关闭此窗口，返回 TARNIK。"};
    return {"Sign-in not completed", "The sign-in was not completed. You can close this window and return to TARNIK."};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

constexpr std::string_view kStyle =
    "*{margin:0;padding:0;box-sizing:border-box}"
    "html,body{height:100%}"
    "body{background:#0915FF;color:#fff;"
    "font-family:'SUIT','SUIT Variable','Apple SD Gothic Neo','Pretendard',-apple-system,BlinkMacSystemFont,"
    "'Segoe UI',Roboto,sans-serif;"
    "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;"
    "display:flex;align-items:center;justify-content:center}"
    "main{text-align:center;padding:40px;animation:enter .4s ease}"
    "@keyframes enter{from{opacity:0;transform:translateY(8px)}to{opacity:1;transform:translateY(0)}}"
    ".mark{margin-bottom:28px}"
    ".row{display:inline-flex;align-items:center;gap:9px;margin-bottom:10px}"
    "h1{font-size:24px;font-weight:700;letter-spacing:-0.02em}"
    "p{font-size:15px;line-height:1.5;color:rgba(255,255,255,.72);margin-top:8px}";

constexpr std::string_view kCheckIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
    "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#fff\"/>"
    "<path d=\"M7 12.5L10.2 15.7L17 9\" fill=\"none\" stroke=\"#0915FF\" stroke-width=\"2.4\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// The same disc with a cross in place of the check.
constexpr std::string_view kCrossIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
    "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#fff\"/>"
    "<path d=\"M8.5 8.5L15.5 15.5M15.5 8.5L8.5 15.5\" fill=\"none\" stroke=\"#0915FF\" stroke-width=\"2.4\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

std::string wordmark_svg() {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"212\" height=\"19\" viewBox=\"";
    svg += kWordmarkViewBox;
    svg += "\" aria-hidden=\"true\">";
    for (const auto d : kWordmarkPaths) {
        svg += "<path fill=\"#fff\" d=\"";
        svg += d;
        svg += "\"/>";
    }
    svg += "</svg>";
    return svg;
}

}  // namespace

std::string_view page_language(std::string_view accept_language) {
    std::string_view tag = accept_language.substr(0, accept_language.find(','));
    while (!tag.empty() && is_space(tag.front())) tag.remove_prefix(1);
    while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
    // Characters, not bytes: a lone non-ASCII character is as short as a lone letter.
    std::size_t chars = 0;
    for (const char c : tag)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    if (chars < 2) return "en";
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const std::string first2{lower(tag[0]), lower(tag[1])};
    if (first2 == "ko") return "ko";
    if (first2 == "ja") return "ja";
    if (first2 == "zh") return "zh";
    return "en";
}

namespace {

std::string browser_page(std::string_view language, const PageTexts& t, std::string_view icon) {
    std::string page;
    page.reserve(4096);
    page += "<!doctype html>\n<html lang=\"";
    page += language;
    page +=
        "\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>";
    page += t.title;
    page += " \u00B7 TARNIK</title>\n<style>";
    page += kStyle;
    page += "</style>\n</head>\n<body>\n<main>\n<div class=\"mark\">";
    page += wordmark_svg();
    page += "</div>\n<div class=\"row\">";
    page += icon;
    page += "<h1>";
    page += t.title;
    page += "</h1></div>\n<p>";
    page += t.message;
    page += "</p>\n</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace

std::string oauth_done_page(std::string_view accept_language) {
    const std::string_view language = page_language(accept_language);
    return browser_page(language, texts_for(language), kCheckIcon);
}

std::string oauth_not_completed_page(std::string_view accept_language) {
    const std::string_view language = page_language(accept_language);
    return browser_page(language, not_completed_texts_for(language), kCrossIcon);
}

}  // namespace tarnik
