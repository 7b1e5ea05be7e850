#include <gtest/gtest.h>

#include <set>
#include <string>

#include "signin/pkce.hpp"

namespace tarnik {
namespace {

TEST(RandString, DrawsEveryCharacterFromTheWholeVerifierAlphabet) {
    ASSERT_EQ(kVerifierAlphabet.size(), 66u);
    std::set<char> seen;
    std::set<std::string> verifiers;
    for (int i = 0; i < 500; ++i) {
        const std::string v = rand_string(64);
        ASSERT_EQ(v.size(), 64u);
        for (const char c : v) {
            ASSERT_NE(kVerifierAlphabet.find(c), std::string_view::npos) << "unexpected character " << c;
            seen.insert(c);
        }
        verifiers.insert(v);
    }
    // 32000 uniform draws leave none of the 66 characters out, and no verifier repeats.
    EXPECT_EQ(seen.size(), 66u);
    EXPECT_EQ(verifiers.size(), 500u);
}

TEST(CodeChallenge, IsTheS256TransformOfRfc7636) {
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CodeChallenge, IsAlways43UrlSafeCharactersWithoutPadding) {
    for (int i = 0; i < 300; ++i) {
        const std::string challenge = code_challenge(rand_string(64));
        ASSERT_EQ(challenge.size(), 43u) << challenge;
        ASSERT_EQ(challenge.find_first_of("=+/"), std::string::npos) << challenge;
    }
}

}  // namespace
}  // namespace tarnik
