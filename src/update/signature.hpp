#pragma once
// The minisign signature published beside an update's archive: made with the key built into the
// launcher, over this very archive, for this version and this archive's file name. All but the
// archive's own check are judged from the signature text before the download: a failure there
// costs the user no download and no disk space.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tarnik/build_settings.hpp"
#include "update/download.hpp"

namespace tarnik {

// The core's own texts for a trusted comment that does not fit the manifest.
inline constexpr std::string_view kSignedOtherVersion = "서명 버전 불일치 — 설치를 거부합니다.";
inline constexpr std::string_view kSignedOtherFile = "서명 파일 불일치 — 설치를 거부합니다.";
inline constexpr std::string_view kSignedNoVersion = "서명에 버전 없음 — 설치를 거부합니다.";

// The values of the words of `comment` that start with `prefix` ("version:", "file:"); words are
// separated by spaces or tabs, any number of them.
std::vector<std::string_view> signed_words(std::string_view comment, std::string_view prefix);

// The archive's own file name: the last segment of the URL's path, percent-decoded; query and
// fragment are not part of it.
std::string archive_file_name(std::string_view url);

// What a signature must have been made for.
struct SignedFor {
    std::string_view version;  // the manifest's version (surrounding white space is ignored)
    std::string_view file;     // the archive's file name
    // For a delta: the version whose files it is made from ("from:"), which the comment must name.
    std::optional<std::string_view> from = std::nullopt;
};

// A trusted comment fits when it names a version and a file (and, for a delta, the version it
// is made from), and every one it names is the expected one. A comment without a version is refused: an archive signed
// so could be served again as any later version.
Status check_trusted_comment(std::string_view comment, const SignedFor& expected);

// `public_key` below is the list of trusted keys as the build setting gives it: one or more
// Base64 minisign public keys separated by commas (parse_public_keys). A signature is checked
// with the key its key id names; one by any other key is refused.
//
// Checks the minisign signature (Base64 of the whole .minisig file) of the archive file, read
// whole through its descriptor, with `public_key`. Only
// pre-hashed signatures are accepted. With `signed_for`, the trusted comment must name that
// version and file (check_trusted_comment).
Status verify_signature(const ArchiveFile& archive, std::string_view signature_text,
                        std::string_view public_key = kUpdatePublicKey,
                        std::optional<SignedFor> signed_for = std::nullopt);

// The same checks as far as they need no archive: the text decodes and parses, the key reads, the
// signature is a pre-hashed one by that key, its global signature covers its trusted comment, and
// with `signed_for` the comment fits. Judged before anything is downloaded.
Status check_signature_text(std::string_view signature_text, std::string_view public_key = kUpdatePublicKey,
                            std::optional<SignedFor> signed_for = std::nullopt);

// Checks a pre-hashed minisign signature, given as the .minisig file's own text, of `bytes` held
// in memory (the manifest) with one of `public_keys`. Its trusted comment is not read.
Status verify_signed_bytes(std::string_view bytes, std::string_view signature_file,
                           std::string_view public_keys = kUpdatePublicKey);

}  // namespace tarnik
