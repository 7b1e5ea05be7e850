#include <gtest/gtest.h>

#include <string>

#include "signin/done_page.hpp"
#include "tarnik/wordmark.hpp"

namespace tarnik {
namespace {

TEST(PageLanguage, MatchesTheFirstEntryOnItsFirstTwoLetters) {
    const struct {
        std::string accept_language, language;
    } cases[] = {
        {"ko-KR,ko;q=0.9", "ko"},
        {"zh-TW", "zh"},
        {"zh-Hant-HK,zh;q=0.9,en;q=0.8", "zh"},
        {"  JA-jp , en", "ja"},
        {"\tja\t", "ja"},
        {"kok", "ko"},             // only two letters are compared
        {"en-US,ko;q=0.9", "en"},  // only the first entry counts
        {"k", "en"},
        {"", "en"},
        {"fr-FR,fr;q=0.9", "en"},
        {",ko", "en"},
        {"*", "en"},
        {"\xC3\xA9", "en"},  // one character, two bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_language(c.accept_language), c.language) << '"' << c.accept_language << '"';
}

TEST(DonePage, ShowsTheTitleAndMessageOfEachLanguage) {
    const struct {
        std::string accept_language, lang, title, message;
    } cases[] = {
        {"ko", "ko", "로그인 완료", "이 창을 닫고 TARNIK로 돌아가세요."},
        {"ja-JP", "ja", "ログイン完了", "このウィンドウを閉じて TARNIK に戻ってください。"},
        {"zh-CN", "zh", "登录成功", "您可以关闭此窗口，返回 TARNIK。"},
        {"", "en", "Signed in", "You can close this window and return to TARNIK."},
    };
    for (const auto& c : cases) {
        const std::string page = oauth_done_page(c.accept_language);
        EXPECT_NE(page.find("<html lang=\"" + c.lang + "\">"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("<title>" + c.title + " \u00B7 TARNIK</title>"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("<p>" + c.message + "</p>"), std::string::npos) << c.lang;
    }
}

TEST(NotCompletedPage, SaysInEachLanguageThatTheSignInWasNotCompleted) {
    const struct {
        std::string accept_language, lang, title, message;
    } cases[] = {
        {"ko-KR,ko;q=0.9", "ko", "로그인 미완료", "로그인이 완료되지 않았습니다. 이 창을 닫고 TARNIK로 돌아가세요."},
        {"ja", "ja", "ログイン未完了", "ログインは完了していません。このウィンドウを閉じて TARNIK に戻ってください。"},
        {"zh-TW", "zh", "登录未完成", "登录没有完成。您可以关闭此窗口，返回 TARNIK。"},
        {"fr", "en", "Sign-in not completed",
         "The sign-in was not completed. You can close this window and return to TARNIK."},
    };
    for (const auto& c : cases) {
        const std::string page = oauth_not_completed_page(c.accept_language);
        EXPECT_NE(page.find("<html lang=\"" + c.lang + "\">"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("<title>" + c.title + " \u00B7 TARNIK</title>"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("<p>" + c.message + "</p>"), std::string::npos) << c.lang;
        // Nothing of the done page's wording or its check mark.
        const std::string done = oauth_done_page(c.accept_language);
        const std::string done_title = done.substr(done.find("<h1>"), done.find("</h1>") - done.find("<h1>"));
        EXPECT_EQ(page.find(done_title), std::string::npos) << c.lang;
        EXPECT_EQ(page.find("M7 12.5L10.2 15.7L17 9"), std::string::npos) << c.lang;
        EXPECT_NE(page.find("M8.5 8.5L15.5 15.5M15.5 8.5L8.5 15.5"), std::string::npos) << c.lang;
    }
}

// Each piece must be present and come after the one before it.
TEST(DonePage, HasTheDocumentStructureInOrder) {
    const std::string page = oauth_done_page("en");
    const std::string pieces[] = {
        "<!doctype html>",
        "<html lang=\"en\">",
        "<head>",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
        "<title>Signed in \u00B7 TARNIK</title>",
        "<style>",
        "</head>",
        "<body>",
        "<main>",
        "<div class=\"mark\"><svg",
        "width=\"212\" height=\"19\" viewBox=\"0 0 2453 220\" aria-hidden=\"true\">",
        "</svg></div>",
        "<div class=\"row\"><svg",
        "width=\"22\" height=\"22\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">",
        "<circle cx=\"12\" cy=\"12\" r=\"11\" fill=\"#fff\"/>",
        "<path d=\"M7 12.5L10.2 15.7L17 9\" fill=\"none\" stroke=\"#0915FF\" stroke-width=\"2.4\" "
        "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>",
        "</svg><h1>Signed in</h1></div>",
        "<p>You can close this window and return to TARNIK.</p>",
        "</main>",
        "</body>",
        "</html>",
    };
    std::size_t at = 0;
    for (const auto& piece : pieces) {
        const auto found = page.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + piece.size();
    }
}

TEST(DonePage, DrawsTheWordmarkAsSixWhitePaths) {
    const std::string page = oauth_done_page("ko");
    const auto start = page.find("<div class=\"mark\">");
    const auto end = page.find("</div>", start);
    const std::string mark = page.substr(start, end - start);
    std::size_t paths = 0;
    for (std::size_t at = 0; (at = mark.find("<path fill=\"#fff\" d=\"", at)) != std::string::npos; ++at) ++paths;
    EXPECT_EQ(paths, 6u);
    for (const auto d : kWordmarkPaths) EXPECT_NE(mark.find(d), std::string::npos);
}

}  // namespace
}  // namespace tarnik
