#pragma once
// Whether an unpacked update may replace the running launcher by its code signature. Plain C++:
// the macOS side asks the Security framework, every other system has nothing to compare.
#include <filesystem>

#include "support/result.hpp"

namespace tarnik {

// The text an update fails with when the new bundle is not signed by whoever signed the running one.
inline constexpr std::string_view kNewBundleSignerDiffers =
    "새 번들 서명 불일치 — 실행 중인 앱과 서명자가 달라 설치를 거부합니다.";
// The text an update fails with when the running launcher's own signature cannot be checked at
// all; followed by the system's status code.
inline constexpr std::string_view kSignerCheckFailed = "서명 확인 실패 — 업데이트를 중단합니다.";

// On macOS, when the running launcher is signed with a Developer ID: the new bundle must satisfy
// the running launcher's designated requirement (same signer, same identifier), checked on all
// its code, nested code included. A running launcher signed ad hoc or not at all names no signer
// to hold the new one to, and accepts it; one whose signature cannot be checked refuses
// (kSignerCheckFailed). Elsewhere: accepts.
Status new_bundle_keeps_running_signer(const std::filesystem::path& new_bundle);

}  // namespace tarnik
