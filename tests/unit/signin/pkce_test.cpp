#include <gtest/gtest.h>

#include <map>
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

TEST(RandString, DrawsEveryCharacterEquallyOften) {
    // A character taken as a random byte modulo 66 favours the first 58 characters (4 of 256
    // byte values each) over the last 8 (3 each). Over 640,000 draws a chi-square statistic of
    // the counts is about 65 for uniform draws (65 degrees of freedom; 200 is beyond one chance in
    // 10^15) and thousands for that bias.
    std::map<char, double> counts;
    constexpr int kVerifiers = 10'000;
    for (int i = 0; i < kVerifiers; ++i)
        for (const char c : rand_string(64)) counts[c] += 1;
    ASSERT_EQ(counts.size(), kVerifierAlphabet.size());
    const double expected = 64.0 * kVerifiers / static_cast<double>(kVerifierAlphabet.size());
    double chi_square = 0;
    for (const auto& [c, n] : counts) chi_square += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi_square, 200.0);
}

TEST(CodeChallenge, IsTheS256TransformOfRfc7636) {
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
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
