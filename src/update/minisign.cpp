/*
 * Turns minisign signature and public key text into fixed-size byte arrays, checking form only: no
 * signature is verified here. Both kinds of text are decoded from strict Base64, held to an exact
 * byte count and then cut at fixed offsets, so the size check has to come before any copying. The
 * key list parser hands each entry to the single-key parser and stops at the first failure.
 * Failures come back as a Result whose message says which part was wrong.
 */
#include "update/minisign.hpp"

#include <cstring>
#include <vector>

#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace tarnik {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A public key's algorithm.
constexpr std::array<std::uint8_t, 2> kKeyAlgorithm = {'E', 'd'};

// The length comes from the destination array, and `from` is not checked: the caller must already
// know that N bytes can be read there.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

}  // namespace

Result<MinisignSignature> parse_signature_file(std::string_view text) {
    // A final line end terminates the last line; it does not start an empty one.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string_view> lines;
    // `<=` lets an empty last line be counted: empty text gives one empty line, and "a\n\n", cut
    // to "a\n" above, gives "a" and "".
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    while (lines.size() > 4 && lines.back().empty()) lines.pop_back();
    if (lines.size() < 4) return fail("the signature has fewer than four lines");
    if (lines.size() > 4) return fail("the signature has more than four lines");
    if (!lines[0].starts_with(kUntrustedPrefix))
        return fail("the first line does not start with \"untrusted comment: \"");
    if (!lines[2].starts_with(kTrustedPrefix)) return fail("the third line does not start with \"trusted comment: \"");

    MinisignSignature sig;
    auto packed = base64_decode_strict(lines[1]);
    if (!packed) return fail("the signature line is not valid Base64: " + packed.error());
    // Algorithm, key id and signature lie at offsets 0, 2 and 10, which the copies below rely on.
    if (packed->size() != 2 + 8 + 64)
        return fail("the signature line holds " + std::to_string(packed->size()) + " bytes instead of 74");
    copy_into(sig.algorithm, packed->data());
    if (sig.algorithm != kMinisignLegacyAlgorithm && sig.algorithm != kMinisignPrehashedAlgorithm)
        return fail("unknown signature algorithm");
    copy_into(sig.key_id, packed->data() + 2);
    copy_into(sig.signature, packed->data() + 10);
    // Kept byte for byte after the prefix, without trimming, because minisign's global signature
    // covers this text too.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode_strict(lines[3]);
    if (!global) return fail("the global signature line is not valid Base64: " + global.error());
    if (global->size() != 64)
        return fail("the global signature line holds " + std::to_string(global->size()) + " bytes instead of 64");
    copy_into(sig.global_signature, global->data());
    return sig;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    auto packed = base64_decode_strict(trim_unicode_space(text));
    if (!packed) return fail("the public key is not valid Base64: " + packed.error());
    if (packed->size() != 2 + 8 + 32)
        return fail("the public key holds " + std::to_string(packed->size()) + " bytes instead of 42");
    std::array<std::uint8_t, 2> algorithm{};
    copy_into(algorithm, packed->data());
    // A key is marked "Ed" whichever of the two signature algorithms it is used with.
    if (algorithm != kKeyAlgorithm) return fail("unknown public key algorithm");
    MinisignPublicKey key;
    copy_into(key.key_id, packed->data() + 2);
    copy_into(key.key, packed->data() + 10);
    return key;
}

Result<std::vector<MinisignPublicKey>> parse_public_keys(std::string_view text) {
    std::vector<MinisignPublicKey> keys;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view one = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const std::string position = "key " + std::to_string(keys.size() + 1);
        // A trailing comma ends up here: for "A,", `start` becomes 2, the text's size, where
        // substr still gives an empty piece, reported as key 2.
        if (trim_unicode_space(one).empty()) return fail(position + " of the list is empty");
        auto key = parse_public_key(one);
        if (!key) return fail(position + ": " + key.error());
        keys.push_back(*key);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return keys;
}

}  // namespace tarnik
