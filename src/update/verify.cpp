// The three checks an archive passes before anything else uses it: the size floor, the published
// SHA-256 digest and the minisign signature made with the key built into the launcher.
#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/http.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"
#include "update/preflight.hpp"
#include "update/update.hpp"
#include "update/verify.hpp"

namespace tarnik {

namespace {

constexpr std::string_view kTooSmall = "다운로드 크기가 비정상적으로 작습니다.";
constexpr std::string_view kDigestMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";
constexpr std::string_view kRefused = "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다.";

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Signature algorithms: "Ed" signs the file itself (legacy), "ED" signs its BLAKE2b-512 digest.
constexpr std::array<std::uint8_t, 2> kLegacyAlgorithm = {'E', 'd'};
constexpr std::array<std::uint8_t, 2> kPrehashedAlgorithm = {'E', 'D'};
constexpr std::array<std::uint8_t, 2> kKeyAlgorithm = {'E', 'd'};

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

}  // namespace

Result<MinisignSignature> parse_signature_file(std::string_view text) {
    // A final line end terminates the last line; it does not start an empty one.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string_view> lines;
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
    if (!lines[2].starts_with(kTrustedPrefix))
        return fail("the third line does not start with \"trusted comment: \"");

    MinisignSignature sig;
    auto packed = base64_decode_strict(lines[1]);
    if (!packed) return fail("the signature line is not valid Base64: " + packed.error());
    if (packed->size() != 2 + 8 + 64)
        return fail("the signature line holds " + std::to_string(packed->size()) + " bytes instead of 74");
    copy_into(sig.algorithm, packed->data());
    if (sig.algorithm != kLegacyAlgorithm && sig.algorithm != kPrehashedAlgorithm)
        return fail("unknown signature algorithm");
    copy_into(sig.key_id, packed->data() + 2);
    copy_into(sig.signature, packed->data() + 10);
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
    if (algorithm != kKeyAlgorithm) return fail("unknown public key algorithm");
    MinisignPublicKey key;
    copy_into(key.key_id, packed->data() + 2);
    copy_into(key.key, packed->data() + 10);
    return key;
}

std::vector<std::string_view> signed_versions(std::string_view comment) { return signed_words(comment, "version:"); }

namespace {

bool verify_ed25519(const std::array<std::uint8_t, 64>& signature, const std::uint8_t* message, std::size_t size,
                    const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

}  // namespace

std::string normalize_digest(std::string_view published) {
    std::string_view d = trim_unicode_space(published);
    while (d.starts_with("sha256:")) d.remove_prefix(7);
    std::string out(d);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    const auto digest = sha256(bytes);
    return digest ? hex_lower(digest->data(), digest->size()) : std::string();
}

Status download_verified(ArchiveFile& file, const std::string& url, std::string_view expected_digest,
                         std::chrono::milliseconds timeout, const DownloadProgress& progress, std::uint64_t max_size) {
    // Each piece goes to the file as it arrives and is hashed on the way, while it is still in
    // the cache: one pass, overlapped with the transfer, and no more memory for a larger archive.
    Sha256 digest;
    HttpRequest request;
    request.url = url;
    request.total_timeout = timeout;
    request.stall_timeout = kDownloadStall;
    request.body_limit = max_size;
    request.body_limit_error = Failure(Reason::download_too_large, std::string(kArchiveTooLarge));
    request.body_sink = [&file](std::string_view piece) { return append_archive(file, piece); };
    request.on_body = [&digest](std::string_view piece) { digest.update(piece); };
    request.on_progress = progress;
    auto response = http_send(request);
    if (!response) {
        Failure failed = response.error();
        if (failed.reason == Reason::unspecified) failed.reason = Reason::download_failed;
        return fail(std::move(failed));
    }
    // The status is not looked at: an error page is refused by the size floor or the digest. Both
    // are checked on the file as it lies on the disk, not on what was meant to be written.
    struct stat st{};
    if (::fstat(file.fd.get(), &st) != 0) return fail(Reason::download_failed, last_os_error());
    if (static_cast<std::uint64_t>(st.st_size) != file.size)
        return fail(Reason::download_digest_mismatch, std::string(kDigestMismatch), "the file's size is not what was written");
    if (file.size < kMinArchiveSize) return fail(Reason::download_too_small, std::string(kTooSmall));
    // A library failure gives no digest, which matches no published one.
    const auto got = digest.finish();
    if (!got || hex_lower(got->data(), got->size()) != normalize_digest(expected_digest))
        return fail(Reason::download_digest_mismatch, std::string(kDigestMismatch));
    return {};
}

namespace {

struct ReadSignature {
    MinisignSignature sig;
    MinisignPublicKey key;
};

// Steps that need no archive: decode, parse, read the key, and check that the signature is a
// pre-hashed one by this key whose global signature covers its trusted comment.
Result<ReadSignature> read_signature(std::string_view signature_text, std::string_view public_key) {
    auto decoded = base64_decode_strict(trim_unicode_space(signature_text));
    if (!decoded) return fail(Reason::signature_malformed, "서명 base64 디코드 실패: " + decoded.error());
    const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (auto bad = utf8_error(text)) return fail(Reason::signature_malformed, "서명 텍스트 디코드 실패: " + *bad);
    auto sig = parse_signature_file(text);
    if (!sig) return fail(Reason::signature_malformed, "서명 파싱 실패: " + sig.error());
    auto key = parse_public_key(public_key);
    if (!key) return fail(Reason::signature_bad_key, "공개키 디코드 실패: " + key.error());

    // Every refusal below shows the one text; the reason and the cause say which step refused.
    if (sodium_init() < 0) return fail(Reason::signature_invalid, std::string(kRefused), "libsodium cannot start");
    // A legacy signature covers the raw file; only signatures over its digest are accepted.
    if (sig->algorithm != kPrehashedAlgorithm)
        return fail(Reason::signature_legacy, std::string(kRefused), "a legacy signature, not over the digest");
    if (sig->key_id != key->key_id)
        return fail(Reason::signature_other_key, std::string(kRefused), "signed by another key (its key id differs)");
    // The global signature binds the trusted comment to the signature.
    std::vector<std::uint8_t> signed_comment(sig->signature.begin(), sig->signature.end());
    signed_comment.insert(signed_comment.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (!verify_ed25519(sig->global_signature, signed_comment.data(), signed_comment.size(), key->key))
        return fail(Reason::signature_comment_forged, std::string(kRefused),
                    "the global signature does not cover the trusted comment");
    return ReadSignature{std::move(*sig), *key};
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

Status check_signature_text(std::string_view signature_text, std::string_view public_key,
                            std::optional<SignedFor> signed_for) {
    auto read = read_signature(signature_text, public_key);
    if (!read) return fail(read.error());
    if (signed_for) return check_trusted_comment(read->sig.trusted_comment, *signed_for);
    return {};
}

// BLAKE2b-512 (unkeyed) of the archive is the message the signature signs.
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
