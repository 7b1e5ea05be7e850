// The third check an archive passes before anything else uses it: the minisign signature made
// with the key built into the launcher, for this version and this archive.
#include "update/signature.hpp"

#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/percent.hpp"
#include "support/utf8.hpp"
#include "update/minisign.hpp"

namespace tarnik {

namespace {

constexpr std::string_view kRefused = "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다.";

std::string detail(std::string_view signed_value, std::string_view manifest_value) {
    return " (서명 " + std::string(signed_value) + ", 매니페스트 " + std::string(manifest_value) + ")";
}

}  // namespace

std::vector<std::string_view> signed_words(std::string_view comment, std::string_view prefix) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
        const std::string_view word = comment.substr(i, end - i);
        if (word.starts_with(prefix)) out.push_back(word.substr(prefix.size()));
        i = end;
    }
    return out;
}

std::string archive_file_name(std::string_view url) {
    url = trim_unicode_space(url);
    if (const auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    const auto slash = url.rfind('/');
    return percent_decode(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Status check_trusted_comment(std::string_view comment, const SignedFor& expected) {
    const std::string_view version = trim_unicode_space(expected.version);
    const auto versions = signed_words(comment, "version:");
    if (versions.empty()) return fail(Reason::signature_no_version, std::string(kSignedNoVersion));
    for (const std::string_view named : versions)
        if (named != version)
            return fail(Reason::signature_version_mismatch, std::string(kSignedOtherVersion) + detail(named, version));
    const auto files = signed_words(comment, "file:");
    if (files.empty())
        return fail(Reason::signature_file_mismatch, std::string(kSignedOtherFile) + detail("-", expected.file));
    for (const std::string_view named : files)
        if (named != expected.file)
            return fail(Reason::signature_file_mismatch, std::string(kSignedOtherFile) + detail(named, expected.file));
    if (expected.from) {
        // A delta applies to one earlier version's files only: signed for it, by name.
        const std::string_view from = trim_unicode_space(*expected.from);
        const auto froms = signed_words(comment, "from:");
        if (froms.empty())
            return fail(Reason::signature_file_mismatch, std::string(kSignedOtherFile) + detail("from:-", from));
        for (const std::string_view named : froms)
            if (named != from)
                return fail(Reason::signature_file_mismatch, std::string(kSignedOtherFile) + detail(named, from));
    }
    return {};
}

namespace {

bool verify_ed25519(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message, std::size_t size,
                    const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

struct ReadSignature {
    MinisignSignature sig;
    MinisignPublicKey key;
};

// Steps that need no archive once the .minisig file's text is at hand: parse it, read the keys,
// and check that the signature is a pre-hashed one by one of them whose global signature covers
// its trusted comment.
Result<ReadSignature> read_signature_file(std::string_view text, std::string_view public_keys) {
    auto sig = parse_signature_file(text);
    if (!sig) return fail(Reason::signature_malformed, "서명 파싱 실패: " + sig.error());
    auto keys = parse_public_keys(public_keys);
    if (!keys) return fail(Reason::signature_bad_key, "공개키 디코드 실패: " + keys.error());

    // Every refusal below shows the one text; the reason and the cause say which step refused.
    if (sodium_init() < 0) return fail(Reason::signature_invalid, std::string(kRefused), "libsodium cannot start");
    // A legacy signature covers the raw file; only signatures over its digest are accepted.
    if (sig->algorithm != kMinisignPrehashedAlgorithm)
        return fail(Reason::signature_legacy, std::string(kRefused), "a legacy signature, not over the digest");
    // The key is found by the id the signature names: while the channel moves to a new signing
    // key, either may have signed.
    const auto key =
        std::find_if(keys->begin(), keys->end(), [&](const MinisignPublicKey& k) { return k.key_id == sig->key_id; });
    if (key == keys->end())
        return fail(Reason::signature_other_key, std::string(kRefused),
                    "signed by a key that is not trusted (no trusted key has its key id)");
    // The global signature binds the trusted comment to the signature.
    std::vector<std::uint8_t> signed_comment(sig->signature.begin(), sig->signature.end());
    signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (!verify_ed25519(sig->global_signature, signed_comment.data(), signed_comment.size(), key->key))
        return fail(Reason::signature_comment_forged, std::string(kRefused),
                    "the global signature does not cover the trusted comment");
    return ReadSignature{std::move(*sig), *key};
}

// The same from the signature as the manifest carries it: Base64 of the .minisig file.
Result<ReadSignature> read_signature(std::string_view signature_text, std::string_view public_keys) {
    auto decoded = base64_decode_strict(trim_unicode_space(signature_text));
    if (!decoded) return fail(Reason::signature_malformed, "서명 base64 디코드 실패: " + decoded.error());
    const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (auto bad = utf8_error(text)) return fail(Reason::signature_malformed, "서명 텍스트 디코드 실패: " + *bad);
    return read_signature_file(text, public_keys);
}

// The whole check, with the archive's BLAKE2b-512 digest taken by `digest_of` once the signature
// and the key have been read.
Status verify_signature_with(const std::function<bool(std::array<std::uint8_t, 64>&)>& digest_of,
                             std::string_view signature_text, std::string_view public_key,
                             const std::optional<SignedFor>& signed_for) {
    auto read = read_signature(signature_text, public_key);
    if (!read) return fail(read.error());
    std::array<std::uint8_t, 64> digest{};
    if (!digest_of(digest)) return fail(Reason::signature_invalid, std::string(kRefused), "the archive cannot be read");
    if (!verify_ed25519(read->sig.signature, digest.data(), digest.size(), read->key.key))
        return fail(Reason::signature_invalid, std::string(kRefused), "the signature does not match the archive");
    // The comment is now known to come from the key's holder. An archive signed for one version
    // or file must not be installed as another: whoever controls the manifest could otherwise
    // offer an older signed archive as the newest version.
    if (signed_for) return check_trusted_comment(read->sig.trusted_comment, *signed_for);
    return {};
}

}  // namespace

Status verify_signed_bytes(std::string_view bytes, std::string_view signature_file, std::string_view public_keys) {
    auto read = read_signature_file(signature_file, public_keys);
    if (!read) return fail(read.error());
    const auto digest = blake2b512(bytes);
    if (!digest) return fail(Reason::signature_invalid, std::string(kRefused), "no digest of the signed bytes");
    if (!verify_ed25519(read->sig.signature, digest->data(), digest->size(), read->key.key))
        return fail(Reason::signature_invalid, std::string(kRefused), "the signature does not match the signed bytes");
    return {};
}

Status check_signature_text(std::string_view signature_text, std::string_view public_key,
                            std::optional<SignedFor> signed_for) {
    auto read = read_signature(signature_text, public_key);
    if (!read) return fail(read.error());
    if (signed_for) return check_trusted_comment(read->sig.trusted_comment, *signed_for);
    return {};
}

// BLAKE2b-512 (unkeyed) of the archive is the message the signature signs. This one, for an
// archive held in memory, is declared beside the tests and the fuzz target that check such
// archives; a download never is held in memory.
Status verify_signature(std::string_view archive, std::string_view signature_text, std::string_view public_key,
                        std::optional<SignedFor> signed_for) {
    return verify_signature_with(
        [archive](std::array<std::uint8_t, 64>& digest) {
            const auto got = blake2b512(archive);
            if (got) digest = *got;
            return got.has_value();
        },
        signature_text, public_key, signed_for);
}

Status verify_signature(const ArchiveFile& archive, std::string_view signature_text, std::string_view public_key,
                        std::optional<SignedFor> signed_for) {
    // The whole file as it lies on the disk, read in pieces from its start through the
    // descriptor that tar will read: exactly the bytes that will be unpacked are the ones checked.
    return verify_signature_with(
        [&archive](std::array<std::uint8_t, 64>& digest) {
            Blake2b512 hash;
            std::vector<char> buf(1u << 20);
            off_t at = 0;
            for (;;) {
                const ssize_t n = ::pread(archive.fd.get(), buf.data(), buf.size(), at);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
                if (n == 0) break;
                hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                at += n;
            }
            const auto got = hash.finish();
            if (!got || static_cast<std::uint64_t>(at) != archive.size) return false;
            digest = *got;
            return true;
        },
        signature_text, public_key, signed_for);
}

}  // namespace tarnik
