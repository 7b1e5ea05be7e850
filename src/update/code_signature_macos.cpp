// The update's signer check on macOS, with the Security framework's code-signing API (plain C; no
// toolkit). Compiled into the update library; declared in update/code_signature.hpp.
//
// Apple's documents relied on: SecCodeCopySelf, SecCodeCheckValidity, SecCodeCopyDesignatedRequirement,
// SecStaticCodeCreateWithPath, SecStaticCodeCheckValidity (Security framework reference), "Code
// Signing Services Result Codes" (errSecCSReqFailed, errSecCSUnsigned), and TN3127 "Inside Code
// Signing: Requirements" for the Developer ID requirement below.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>

#include "support/log.hpp"
#include "update/code_signature.hpp"

namespace tarnik {

namespace {

// Releases a Core Foundation object at the end of its scope.
template <typename T>
struct CfOwned {
    T ref = nullptr;
    ~CfOwned() {
        if (ref) CFRelease(ref);
    }
};

// Code signed with a Developer ID: a chain to Apple's root through the Developer ID intermediate
// (marker 1.2.840.113635.100.6.2.6) to a leaf with the Developer ID Application marker
// (1.2.840.113635.100.6.1.13).
constexpr const char* kDeveloperId =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists";

Status refuse(const char* what, OSStatus status) {
    return fail(Reason::signature_other_signer, std::string(kNewBundleSignerDiffers),
                std::string("update signer check: ") + what + " (OSStatus " + std::to_string(status) + ")");
}

// The check itself could not be made: no verdict on the signer, so no update either.
Status cannot_check(const char* what, OSStatus status) {
    return fail(Reason::signature_check_failed,
                std::string(kSignerCheckFailed) + " (OSStatus " + std::to_string(status) + ")",
                std::string("update signer check: ") + what);
}

}  // namespace

Status new_bundle_keeps_running_signer(const std::filesystem::path& new_bundle) {
    // The running process's own code: what the system launched, whatever lies on disk now.
    CfOwned<SecCodeRef> self;
    if (OSStatus s = SecCodeCopySelf(kSecCSDefaultFlags, &self.ref); s != errSecSuccess)
        return refuse("the running code cannot be read", s);

    CfOwned<SecRequirementRef> developer_id;
    CfOwned<CFStringRef> text{CFStringCreateWithCString(kCFAllocatorDefault, kDeveloperId, kCFStringEncodingUTF8)};
    if (!text.ref) return refuse("out of memory", errSecAllocate);
    if (OSStatus s = SecRequirementCreateWithString(text.ref, kSecCSDefaultFlags, &developer_id.ref);
        s != errSecSuccess)
        return refuse("the Developer ID requirement cannot be made", s);
    // Signed ad hoc (a local build) or not at all: no signer to hold the new bundle to. Only the
    // two answers that say so mean that ("Code Signing Services Result Codes": the requirement is
    // not met, or the code is not signed); any other failure is no answer, and refuses.
    const OSStatus developer = SecCodeCheckValidity(self.ref, kSecCSDefaultFlags, developer_id.ref);
    if (developer == errSecCSReqFailed || developer == errSecCSUnsigned) return {};
    if (developer != errSecSuccess)
        return cannot_check("the running launcher's signature cannot be checked", developer);

    CfOwned<SecRequirementRef> designated;
    if (OSStatus s = SecCodeCopyDesignatedRequirement(self.ref, kSecCSDefaultFlags, &designated.ref);
        s != errSecSuccess)
        return refuse("the running launcher's designated requirement cannot be read", s);

    const std::string path = new_bundle.native();
    CfOwned<CFURLRef> url{CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), true)};
    if (!url.ref) return refuse("the new bundle's path cannot be named", errSecParam);
    CfOwned<SecStaticCodeRef> fresh;
    if (OSStatus s = SecStaticCodeCreateWithPath(url.ref, kSecCSDefaultFlags, &fresh.ref); s != errSecSuccess)
        return refuse("the new bundle cannot be read as code", s);
    // Every architecture, every nested piece of code (the engine, the libraries), strictly.
    const SecCSFlags flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
    if (OSStatus s = SecStaticCodeCheckValidity(fresh.ref, flags, designated.ref); s != errSecSuccess)
        return refuse("the new bundle does not satisfy the running launcher's designated requirement", s);
    return {};
}

}  // namespace tarnik
