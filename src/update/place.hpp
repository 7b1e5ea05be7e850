#pragma once
// Whether the running bundle can be replaced where it lies, judged before an update's archive is
// downloaded. A failure here costs the user no download and no disk space; the unattended check
// would otherwise fetch a whole archive every half hour only to fail.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

// The core's own texts for a bundle that cannot be replaced where it lies.
inline constexpr std::string_view kPlaceNotWritable = "앱 폴더에 쓰기 권한 없음 — 업데이트를 중단합니다.";
inline constexpr std::string_view kPlaceReadOnly = "앱 위치가 읽기 전용 — 업데이트를 중단합니다.";
inline constexpr std::string_view kPlaceOtherFileSystem =
    "앱 번들과 앱 폴더의 파일 시스템이 다름 — 업데이트를 중단합니다.";
inline constexpr std::string_view kPlaceTranslocated = "앱이 격리된 임시 위치에서 실행 중 — 업데이트를 중단합니다.";
inline constexpr std::string_view kPlaceDiskImage = "앱이 디스크 이미지에서 실행 중 — 업데이트를 중단합니다.";

// "Name.app" has the extension "app"; ".app" (a hidden name with no stem) and ".." have none.
bool has_app_extension(std::string_view name);

// The running bundle for the running executable: Name.app/Contents/MacOS/executable, three levels
// up, with a parent folder. The errors are those of replacing the bundle.
Result<std::filesystem::path> running_bundle_of(const std::filesystem::path& executable);

// What the file system says about the running bundle and the folder that holds it.
struct PlaceFacts {
    std::filesystem::path bundle;  // the running bundle, as the executable's path gives it
    bool folder_writable = true;   // this user may create and rename entries in the folder
    bool read_only = false;        // the folder's file system is mounted read-only
    bool same_file_system = true;  // bundle and folder lie on one file system
    std::string mount_point{};     // where the folder's file system is mounted; empty when unknown
};

// True for a path under macOS App Translocation: Gatekeeper runs a quarantined app that the user
// opened where it was unpacked (Downloads, say) from a randomised read-only mirror such as
// /private/var/folders/xx/yyyy/T/AppTranslocation/<UUID>/d/TARNIK.app. Whatever is swapped there
// vanishes with the mirror.
bool is_translocated_path(const std::filesystem::path& bundle);

// True for a bundle on a mounted disk image: a read-only volume under /Volumes.
bool is_disk_image_place(const PlaceFacts& facts);

// The verdict on the facts: nothing when the bundle can be replaced, else one of the texts above.
// Translocation and disk images are named first: their remedy (move the app to Applications) is
// the one that helps, though they also show as read-only.
Status judge_place(const PlaceFacts& facts);

// Gathers the facts for `executable` and judges them.
Status check_bundle_place(const std::filesystem::path& executable);

}  // namespace tarnik
