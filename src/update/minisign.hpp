#pragma once
// The minisign file formats the update check reads: the .minisig signature file and the public
// key. Separate from the check itself so that these parsers of outside input can be exercised on
// their own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tarnik {

// Signature algorithms: "Ed" signs the file itself (legacy), "ED" signs its BLAKE2b-512 digest.
inline constexpr std::array<std::uint8_t, 2> kMinisignLegacyAlgorithm = {'E', 'd'};
inline constexpr std::array<std::uint8_t, 2> kMinisignPrehashedAlgorithm = {'E', 'D'};

struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm{};  // "Ed" (legacy, over the file) or "ED" (over its BLAKE2b-512)
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The four lines of a .minisig file: untrusted comment, signature, trusted comment, global
// signature. A line may end in "\r\n"; only empty lines may follow the fourth.
Result<MinisignSignature> parse_signature_file(std::string_view text);

// A public key as Base64 of algorithm "Ed", key id and Ed25519 key; surrounding white space is
// ignored.
Result<MinisignPublicKey> parse_public_key(std::string_view text);

// One or more public keys, separated by commas (white space around each is ignored), as the
// build setting gives them: while the channel moves from one signing key to the next, a launcher
// trusts both. An empty entry, or one that is not a key, fails the whole list, naming its place.
Result<std::vector<MinisignPublicKey>> parse_public_keys(std::string_view text);

}  // namespace tarnik
