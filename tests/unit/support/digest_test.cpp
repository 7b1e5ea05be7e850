// The digests the update and the sign-in rely on, against published values (FIPS 180-2's "abc",
// RFC 7693's "abc", the empty input) and a message fed in uneven pieces: each platform's library
// must give the same bytes. On Linux a small SHA-256 input and a large one (the 1 MiB pattern,
// whose pieces cross from the one to the other) are hashed by different libraries.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/digest.hpp"

namespace tarnik {
namespace {

struct Known {
    std::string message;
    const char* sha256;
    const char* blake2b512;
};

std::string pattern() {
    std::string m;
    for (int round = 0; round < 4099; ++round)
        for (int b = 0; b < 256; ++b) m += static_cast<char>(b);
    return m;
}

TEST(Digests, MatchThePublishedValuesWholeOrInPieces) {
    const Known cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b"
         "755d56f701afe9be2ce"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf19"
         "25ab92386edd4009923"},
        {pattern(), "94df93bd19ecda40a8c3554f6cd4030e1ae324cfbf4ab25855ca94cab992ad3c",
         "376bb8c25d9f3b1fce57dd7a3ad753dd43cb60612affc37bc6f61f5c9617dc309e020478e3cb6afb01be6392271b9ba8a593091c541f6"
         "53793a35f91fc5a6f17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        const auto whole_sha = sha256(c.message);
        const auto whole_blake = blake2b512(c.message);
        ASSERT_TRUE(whole_sha && whole_blake);
        EXPECT_EQ(hex_lower(whole_sha->data(), whole_sha->size()), c.sha256);
        EXPECT_EQ(hex_lower(whole_blake->data(), whole_blake->size()), c.blake2b512);

        // Pieces of growing, odd sizes, as a download delivers them.
        Sha256 sha;
        Blake2b512 blake;
        std::string_view rest = c.message;
        for (std::size_t n = 1; !rest.empty(); n = n * 3 + 1) {
            const auto piece = rest.substr(0, n);
            sha.update(piece);
            blake.update(piece);
            rest.remove_prefix(piece.size());
        }
        const auto piece_sha = sha.finish();
        const auto piece_blake = blake.finish();
        ASSERT_TRUE(piece_sha && piece_blake);
        EXPECT_EQ(*piece_sha, *whole_sha);
        EXPECT_EQ(*piece_blake, *whole_blake);
        // A finished digest gives no second answer: a caller that finishes twice gets nothing to
        // compare equal by accident.
        EXPECT_FALSE(sha.finish());
        EXPECT_FALSE(blake.finish());
    }
}

}  // namespace
}  // namespace tarnik
