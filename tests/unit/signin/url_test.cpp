#include <gtest/gtest.h>

#include <string>

#include "signin/signin.hpp"
#include "support/percent.hpp"

namespace tarnik {
namespace {

TEST(AuthorizationUrl, CarriesTheEightParametersInOrderWithEncodedRedirectAndScope) {
    EXPECT_EQ(authorization_url("https://accounts.google.com/o/oauth2/v2/auth", "client-1.apps.example",
                                redirect_uri_for(51234), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
              "https://accounts.google.com/o/oauth2/v2/auth"
              "?client_id=client-1.apps.example"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2F"
              "&response_type=code"
              "&scope=openid%20email%20profile"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256"
              "&access_type=offline"
              "&prompt=select_account");
}

TEST(RedirectUri, IsLoopbackWithThePortAndATrailingSlash) {
    EXPECT_EQ(redirect_uri_for(1), "http://127.0.0.1:1/");
    EXPECT_EQ(redirect_uri_for(65535), "http://127.0.0.1:65535/");
}

TEST(PercentEncode, KeepsOnlyLettersDigitsAndTheFourUnreservedMarks) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"http://127.0.0.1:5555/", "http%3A%2F%2F127.0.0.1%3A5555%2F"},
        {"openid email profile", "openid%20email%20profile"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesOnlyPercentWithTwoHexDigits) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"4%2F0Ab", "4/0Ab"},
        {"%2f", "/"},
        {"a+b", "a+b"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%4g1", "%4g1"},
        {"%E4%B8%AD", "\xE4\xB8\xAD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnik
