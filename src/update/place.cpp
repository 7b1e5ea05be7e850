/*
 * Decides whether the running app bundle can be replaced in its folder. The executable's path is
 * first turned into the bundle's path, then the file system is asked about the folder holding it,
 * and the answers are collected in one PlaceFacts. The verdict is a separate step that makes no
 * system calls, so it can be reached from hand-made facts too.
 */
#include "update/place.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/mount.h>
#endif

#include <cerrno>
#include <optional>

namespace tarnik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleUnresolved = "앱 번들 경로 해석 실패";
constexpr std::string_view kNotAppBundle = "portable .app 번들이 아님 — mac 자동업데이트 중단.";
constexpr std::string_view kNoParent = "앱 부모 경로 없음";

std::optional<fs::path> parent_of(const fs::path& p) {
    // The root's parent_path() is the root itself, so without this test climbing from "/" would
    // never report running out of levels.
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

}  // namespace

bool has_app_extension(std::string_view name) {
    if (name == "..") return false;
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "app";
}

Result<fs::path> running_bundle_of(const fs::path& executable) {
    std::optional<fs::path> bundle = executable;
    // /Applications/X.app/Contents/MacOS/x climbs to MacOS, Contents, then X.app; /bin/x runs out
    // at "/" and leaves nothing.
    for (int k = 0; k < 3 && bundle; ++k) bundle = parent_of(*bundle);
    if (!bundle) return fail(std::string(kBundleUnresolved));
    if (!has_app_extension(bundle->filename().native())) return fail(std::string(kNotAppBundle));
    if (!parent_of(*bundle)) return fail(std::string(kNoParent));
    return *bundle;
}

bool is_translocated_path(const fs::path& bundle) {
    const std::string text = bundle.lexically_normal().generic_string();
    if (!text.starts_with("/private/var/folders/") && !text.starts_with("/var/folders/")) return false;
    for (const auto& part : bundle) {
        if (part == "AppTranslocation") return true;
    }
    return false;
}

bool is_disk_image_place(const PlaceFacts& facts) {
    // Both are needed: a writable external drive is also mounted under /Volumes. An unknown, empty
    // mount point never matches.
    return facts.read_only && facts.mount_point.starts_with("/Volumes/");
}

Status judge_place(const PlaceFacts& facts) {
    if (is_translocated_path(facts.bundle)) return fail(Reason::place_translocated, std::string(kPlaceTranslocated));
    if (is_disk_image_place(facts)) return fail(Reason::place_disk_image, std::string(kPlaceDiskImage));
    if (facts.read_only) return fail(Reason::place_read_only, std::string(kPlaceReadOnly));
    if (!facts.folder_writable) return fail(Reason::place_not_writable, std::string(kPlaceNotWritable));
    if (!facts.same_file_system) return fail(Reason::place_other_file_system, std::string(kPlaceOtherFileSystem));
    return {};
}

Status check_bundle_place(const fs::path& executable) {
    auto bundle = running_bundle_of(executable);
    if (!bundle) return fail(bundle.error());
    const fs::path folder = bundle->parent_path();
    // The defaults are the permissive ones, so a statvfs, stat or statfs call that fails leaves
    // its fact unable to refuse the bundle.
    PlaceFacts facts;
    facts.bundle = *bundle;
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0) facts.read_only = (vfs.f_flag & ST_RDONLY) != 0;
    // access() answers for the real user, who runs the launcher; EROFS also shows here.
    if (::access(folder.c_str(), W_OK) != 0) {
        // folder_writable stays true on EROFS; any other error, a missing folder included, counts
        // as not writable.
        if (errno == EROFS)
            facts.read_only = true;
        else
            facts.folder_writable = false;
    }
    struct stat in_folder {
    }, of_bundle{};
    // stat follows links, so a bundle that is a link to another volume shows that volume's device.
    // A rename cannot cross file systems.
    if (::stat(folder.c_str(), &in_folder) == 0 && ::stat(bundle->c_str(), &of_bundle) == 0)
        facts.same_file_system = in_folder.st_dev == of_bundle.st_dev;
#if defined(__APPLE__)
    // statfs(2): f_mntonname is the directory the volume is mounted on (Apple's man page).
    struct statfs sfs {};
    if (::statfs(folder.c_str(), &sfs) == 0) facts.mount_point = sfs.f_mntonname;
#endif
    return judge_place(facts);
}

}  // namespace tarnik
