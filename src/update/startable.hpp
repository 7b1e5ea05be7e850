#pragma once
// Whether an unpacked new bundle can start on this system at all, judged before it takes the
// running bundle's place: a release that needs a library this machine lacks, a newer macOS, or
// code for another processor would otherwise be swapped in and fail on its first start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

// The core's own texts for a new bundle that cannot start here.
// Followed by the missing libraries' names, separated by ", ".
inline constexpr std::string_view kNeedsMissingLibrary =
    "새 버전에 필요한 라이브러리가 이 시스템에 없음 — 업데이트를 중단합니다: ";
// Followed by the file in the bundle and, in parentheses, what keeps it from loading.
inline constexpr std::string_view kNeedsOtherLoader =
    "새 버전을 이 시스템에서 불러올 수 없음 — 업데이트를 중단합니다: ";
// Followed by " (필요 X, 현재 Y)".
inline constexpr std::string_view kNeedsNewerMacos = "새 버전은 더 새로운 macOS가 필요함 — 업데이트를 중단합니다.";
inline constexpr std::string_view kNoArm64 = "새 버전에 Apple silicon용 실행 파일이 없음 — 업데이트를 중단합니다.";

// The platform's rules for the unpacked bundle `new_bundle`. On macOS: its executables
// Contents/MacOS/<executable_name> and Contents/MacOS/halvorin-desk hold arm64 code, and its
// LSMinimumSystemVersion is no newer than the running macOS. On Linux: every library its ELF
// files need is found here (check_libraries_resolve).
Status check_bundle_starts_here(const std::filesystem::path& new_bundle,
                                std::string_view executable_name = "tarnik-launcher");

// Every ELF file in `bundle` (a dynamic executable, a shared library) has each library it needs
// found on this system, as the system's own loader finds them, with none of this session's
// loader settings (LD_LIBRARY_PATH, LD_PRELOAD, ...). Only a loader in the system's folders
// (/lib*, /usr/lib*) is run, in its tracing mode, which maps the libraries and runs none of their
// code. Links are not followed; scripts and static executables have nothing to resolve.
Status check_libraries_resolve(const std::filesystem::path& bundle);

// The first bytes of a file hold code Apple silicon can run: a thin 64-bit Mach-O for
// CPU_TYPE_ARM64, or a universal file (32- or 64-bit fat header, either byte order) whose whole
// table is present and lists such a slice. arm64e alone does not count: macOS starts no
// third-party arm64e code.
bool macho_has_arm64(std::string_view file_start);

// A bundle's minimum macOS `minimum` fits the running `running`: dotted decimal numbers compared
// position by position, a missing position counting as 0 ("14" is "14.0.0"). Either one
// unreadable (empty, a sign, a space, an empty position) does not fit.
bool macos_version_fits(std::string_view minimum, std::string_view running);

// The string value of `key` in the top-level dictionary of an XML property list, with XML's
// character references decoded. Nothing for a key that is absent, nested deeper, or holds another
// type, for a binary property list, or for XML this reader does not follow.
std::optional<std::string> plist_string_value(std::string_view xml_plist, std::string_view key);

// The running macOS's product version ("14.2.1"); nothing elsewhere, or when it cannot be read.
std::optional<std::string> running_macos_version();

}  // namespace tarnik
