/*
 * Runs the release tool, make_release.sh, on small made-up bundles and checks what it publishes or
 * why it refuses. The fixtures build launchers carrying a version mark and an update key, as ELF
 * bytes written by hand or as programs compiled here, and pad the bundles until their archives
 * clear the size floor. Accepted releases are read back from a scratch site folder, and one is
 * served over loopback and taken through the launcher's own check, download and install code.
 * Refusals are compared by their text on standard error, and the site must then hold no file. The
 * tests that need cross-built Mach-O files are left out on a Mac.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>
#include <utility>

#include "support/base64.hpp"
#include "test_only.hpp"
#include "update/apply.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "update/update_key.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The first bytes of an executable of each platform, which is all the release tool looks at.
const std::string kElf = std::string(
    "\x7f"
    "ELF\x02\x01\x01",
    7);

// An ELF file as the release tool reads it: the header, `content` (where a version mark may lie),
// and the section in which the build keeps the update key it verifies updates with (`key` and a
// NUL), found through the section headers.
std::string elf_with_key(const std::string& content, const std::string& key) {
    // Appends the low `bytes` bytes of `value`, least significant first, as a little-endian ELF
    // file stores them: put(out, 62, 2) adds 3E 00.
    const auto put = [](std::string& out, std::uint64_t value, int bytes) {
        for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    // The section name table. The length is given because the text begins with a NUL, where a C
    // string would end. Its 30 bytes are one NUL, 18 characters and a NUL, 9 characters and a NUL,
    // so the names start at offsets 1 and 20, the numbers passed to section() below.
    const std::string names("\0.tarnik_update_key\0.shstrtab\0", 30);
    // An empty key still gives a record of one NUL. That is how a build without a key is imitated:
    // the section exists but holds an empty text.
    const std::string record = key + std::string(1, '\0');
    // The parts follow the 64-byte file header without gaps. With 100 bytes of content and a key
    // of 56 characters, the key lies at 164, the names at 164 + 57 = 221 and the section headers
    // at 221 + 30 = 251.
    const std::uint64_t key_at = 64 + content.size(), names_at = key_at + record.size();
    const std::uint64_t headers_at = names_at + names.size();
    // Seven identification bytes and nine zeros make up the 16 bytes with which an ELF header
    // starts.
    std::string out = kElf + std::string(9, '\0');
    put(out, 2, 2);   // e_type: an executable
    put(out, 62, 2);  // e_machine: x86-64
    put(out, 1, 4);
    put(out, 0, 8);  // no entry point
    put(out, 0, 8);  // no program headers
    // Where the section headers begin. A reader finds the key by following this offset.
    put(out, headers_at, 8);
    put(out, 0, 4);
    // The sizes and counts that close the header: a header of 64 bytes, program header entries of
    // 56 bytes of which there are 0, section header entries of 64 bytes of which there are 3, and
    // 2 as the index of the name table.
    for (const std::uint64_t v : {64, 56, 0, 64, 3, 2}) put(out, v, 2);
    // The header written so far is 16 + 2 + 2 + 4 + 8 + 8 + 8 + 4 + 12 = 64 bytes, the figure that
    // the offsets above start from. A field added or widened there would shift the key away from
    // its recorded place.
    out += content + record + names;
    // Writes one section header of 64 bytes: name and type, then flags, address, offset and size
    // at 8 bytes each, then link and info together as 8 bytes, the alignment and the entry size.
    // Flags and address stay 0, since nothing loads this file.
    const auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t at, std::uint64_t size) {
        put(out, name, 4);
        put(out, type, 4);
        for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{0}, at, size}) put(out, v, 8);
        put(out, 0, 8);
        put(out, 1, 8);
        put(out, 0, 8);
    };
    // ELF reserves the section at index 0 as an empty entry. Without it the name table would not
    // be at index 2, as the header says.
    section(0, 0, 0, 0);
    section(1, 1, key_at, record.size());    // PROGBITS
    section(20, 3, names_at, names.size());  // STRTAB
    return out;
}

// Runs the release tool and returns its exit status. The arguments are passed as a list, so a path
// with spaces stays one argument. Tests that compare the tool's messages use run_capturing_errors
// instead.
int make_release(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run(args);
}

// The mark by which a launcher executable names the version it was built as, as
// src/app/launcher/version_mark.cpp puts it in: the release tool publishes that version only.
std::string version_mark(const std::string& version) { return "TARNIK-VERSION:" + version + std::string(1, '\0'); }

#if !defined(__APPLE__)
// The same mark in C source, for the fixture programs built here; the string literal ends in the NUL.
std::string version_mark_source(const std::string& version) {
    // No code in the fixture refers to this array; the `used` attribute keeps the compiler from
    // dropping it, and with it the mark.
    return "__attribute__((used)) const char tarnik_version_mark[] = \"TARNIK-VERSION:" + version + "\";\n";
}

// The update key in C source, in the section where the build keeps it.
std::string update_key_source(const std::string& section, const std::string& key) {
    // The section name depends on the format. A Mach-O section name holds at most 16 characters,
    // so the longer ELF name ".tarnik_update_key" could not be used there.
    return "__attribute__((used, section(\"" + section + "\"))) const char tarnik_update_key[] = \"" + key + "\";\n";
}

// The fixture launchers (the executables named tarnik-launcher) are built as this version.
constexpr const char* kBuiltVersion = "0.1.112";

// Incompressible resources, so the archive clears both platforms' size floors as a real bundle's does.
void pad_bundle(const fs::path& bundle) {
    // 1,200,000 random bytes hardly shrink under gzip, which leaves the archive above the
    // 1,000,000 bytes asked of a macOS archive and the 100,000 asked of a Linux one. The fixed
    // seed gives the same content at each call.
    write_file(bundle / "Contents" / "Resources" / "padding.bin", testing::random_bytes(1'200'000, 3));
}

// The release tool's warning that an ad hoc macOS release opens on no other Mac.
constexpr std::string_view kAdHocWarning =
    "make_release: warning: this macOS release is signed ad hoc, for testing: macOS will refuse to open it on any "
    "other Mac it is downloaded to (Gatekeeper accepts only Developer ID apps that Apple has notarized). Publish it "
    "only on a test channel.\n";

// A program's exit code and what it wrote to standard error; the ad hoc warning is left out unless
// asked for, since the fixture Mac bundles here are published ad hoc (nothing here can sign them).
std::pair<int, std::string> run_capturing_errors(const std::vector<std::string>& args, const fs::path& errors,
                                                 bool keep_ad_hoc_warning = false) {
    // With bash -c, the first argument after the script becomes $0 and the rest become "$@". So $0
    // is the file for standard error and "$@" the command, with no quoting of paths needed.
    // Through exec the exit code is that of the program itself.
    std::vector<std::string> all = {"bash", "-c", "exec \"$@\" 2>\"$0\"", errors.string()};
    all.insert(all.end(), args.begin(), args.end());
    const int rc = testing::run(all);
    std::string said = fs::exists(errors) ? read_file(errors) : std::string();
    // Removes the one long warning and leaves the rest of the output alone, so that tests can
    // compare standard error in full without repeating the warning in each expected text.
    if (const auto at = said.find(kAdHocWarning); !keep_ad_hoc_warning && at != std::string::npos)
        said.erase(at, kAdHocWarning.size());
    return {rc, said};
}

// The release tool's arguments `args` for `bundle`, with --ad-hoc when its launcher is a Mach-O file.
std::vector<std::string> ad_hoc_if_mac(std::vector<std::string> args, const fs::path& bundle) {
    // The launcher has to be in place before this is called, since its first four bytes decide.
    // They are the magic number of a 64-bit little-endian Mach-O file. Other launchers get their
    // arguments back unchanged, because the tool refuses --ad-hoc for a Linux bundle.
    const std::string head = read_file(bundle / "Contents/MacOS/tarnik-launcher").substr(0, 4);
    if (head == std::string("\xcf\xfa\xed\xfe", 4)) args.emplace_back("--ad-hoc");
    return args;
}

// Mach-O executables and libraries for Apple silicon, built here without Apple's SDK: clang for
// the arm64-apple-macos target and llvm's ld64.lld. Each loads what it is linked against, as a
// Homebrew build does; "libSystem" is a stand-in with macOS's own install name.
class MachOFixtures {
public:
    // `update_key`: the key its launchers are built to verify updates with.
    MachOFixtures(const fs::path& dir, std::string update_key) : dir_(dir), update_key_(std::move(update_key)) {
        fs::create_directories(dir_);
        write_file(dir_ / "lib.c", "int fixture_function(void) { return 1; }\n");
        // The asm label gives the function exactly the symbol name dyld_stub_binder. Compiled as
        // an ordinary C name for Mach-O it would get a leading underscore, and the linker would
        // not find it.
        write_file(dir_ / "system.c",
                   "void stub_binder(void) __asm__(\"dyld_stub_binder\");\nvoid stub_binder(void) {}\n");
        system_ = dir_ / "libSystem.B.dylib";
        build({"-dynamiclib", "-install_name", "/usr/lib/libSystem.B.dylib", (dir_ / "system.c").string()}, system_,
              "11.0", "arm64", false);
    }

    // A library whose install name is `install_name`, needing `minos`, linked against `deps`.
    void library(const fs::path& out, const std::string& install_name, std::vector<std::string> deps = {},
                 const std::string& minos = "11.0", const std::vector<std::string>& rpaths = {}) {
        // A linked Mach-O file records the install name of a dependency, not the path it was
        // linked from. A library can therefore lie in a work folder and still be loaded from
        // /opt/homebrew/…, which is how the tests imitate a Homebrew dependency without touching
        // that folder.
        std::vector<std::string> args = {"-dynamiclib", "-install_name", install_name, (dir_ / "lib.c").string()};
        for (const auto& r : rpaths) args.push_back("-Wl,-rpath," + r);
        args.insert(args.end(), deps.begin(), deps.end());
        build(args, out, minos, "arm64", true);
    }

    // An executable that loads `deps` and searches `rpaths`; a launcher (named tarnik-launcher)
    // carries the version mark of kBuiltVersion and the update key, as the build puts them in.
    void executable(const fs::path& out, const std::vector<std::string>& deps = {},
                    const std::vector<std::string>& rpaths = {}, const std::string& arch = "arm64") {
        // The source is written anew at each call, and the name of `out` alone decides whether
        // mark and key go in. An engine such as halvorin-desk gets neither. The builds of one
        // fixture object share this file, so they have to run one after another.
        write_file(dir_ / "main.c",
                   "int main(void) { return 0; }\n" + (out.filename() == "tarnik-launcher"
                                                           ? version_mark_source(kBuiltVersion) +
                                                                 update_key_source("__TEXT,__tarnik_ukey", update_key_)
                                                           : ""));
        // Reserves room in the file's header for longer load paths, so that install_name_tool can
        // re-point them afterwards without running out of space.
        std::vector<std::string> args = {"-Wl,-headerpad_max_install_names", (dir_ / "main.c").string()};
        for (const auto& r : rpaths) args.push_back("-Wl,-rpath," + r);
        args.insert(args.end(), deps.begin(), deps.end());
        build(args, out, "11.0", arch, arch == "arm64");
    }

private:
    // Runs one compile-and-link. The target text, such as arm64-apple-macos14.0, sets both the
    // architecture and the minimum macOS recorded in the file; the release checks compare the
    // latter with the bundle's Info.plist.
    void build(std::vector<std::string> args, const fs::path& out, const std::string& minos, const std::string& arch,
               bool with_system) {
        fs::create_directories(out.parent_path());
        std::vector<std::string> cmd = {
            TARNIK_MACHO_CC, "-target", arch + "-apple-macos" + minos, "-fuse-ld=lld", "-nostdlib", "-w", "-o",
            out.string()};
        cmd.insert(cmd.end(), args.begin(), args.end());
        // Comes after the sources and dependencies in `args`, so that their undefined symbols are
        // known by the time the library is searched.
        if (with_system) cmd.push_back(system_.string());
        const auto [rc, errors] = run_capturing_errors(cmd, dir_ / "cc-errors");
        // A fixture that does not build ends the test by an exception with the compiler's message,
        // instead of letting a later check fail for an unrelated reason.
        if (rc != 0) throw std::runtime_error("building a Mach-O fixture failed: " + errors);
    }

    fs::path dir_;
    fs::path system_;
    std::string update_key_;
};

// A bundle's Info.plist as a build of kBuiltVersion writes it, for macOS 11.0; with another
// CFBundleShortVersionString, or none (nullopt).
void write_info_plist(const fs::path& bundle, std::optional<std::string> short_version = kBuiltVersion,
                      const std::string& minimum = "11.0") {
    std::string plist = read_file(TARNIK_SOURCE_DIR "/config/Info.plist.in");
    // Has to match the template character by character, the tab included. When the template's
    // entry is laid out differently the search fails and the exception below says so, instead of
    // leaving a plist with an unintended version.
    const std::string entry = "<key>CFBundleShortVersionString</key>\n\t<string>@TARNIK_BUNDLE_VERSION@</string>\n";
    const std::size_t entry_at = plist.find(entry);
    if (entry_at == std::string::npos)
        throw std::runtime_error("Info.plist.in has no CFBundleShortVersionString entry");
    // Done before the general substitution, while the placeholder still marks this entry. Other
    // places using the same placeholder then receive kBuiltVersion, so a test can make the short
    // version alone disagree with the build.
    plist.replace(
        entry_at, entry.size(),
        short_version ? "<key>CFBundleShortVersionString</key>\n\t<string>" + *short_version + "</string>\n" : "");
    // Each placeholder is replaced wherever it occurs: the search starts again after a replacement
    // and ends when the name is no longer found. That holds as long as no value contains its own
    // placeholder.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"@TARNIK_BUNDLE_VERSION@", kBuiltVersion},
                                      std::pair<std::string, std::string>{"@TARNIK_MACOS_MINIMUM@", minimum}})
        for (std::size_t at; (at = plist.find(name)) != std::string::npos;)
            plist.replace(at, std::string(name).size(), value);
    write_file(bundle / "Contents" / "Info.plist", plist);
}

// An ELF program built by the system's C compiler, needing `libs` (each `-l` name with its folder);
// a launcher (named tarnik-launcher) carries the version mark of kBuiltVersion and `update_key`.
void elf_program(const fs::path& out, const std::string& update_key, const std::vector<std::string>& link_args = {}) {
    fs::create_directories(out.parent_path());
    // The source is written beside the program, which for a fixture launcher means inside the
    // bundle. It is removed again below so that it does not end up in the archive.
    write_file(out.parent_path() / "elf-main.c",
               "int main(void) { return 0; }\n" +
                   (out.filename() == "tarnik-launcher"
                        ? version_mark_source(kBuiltVersion) + update_key_source(".tarnik_update_key", update_key)
                        : ""));
    std::vector<std::string> cmd = {TARNIK_ELF_CC, "-o", out.string(), (out.parent_path() / "elf-main.c").string()};
    // The link arguments follow the source file, because a linker goes through its inputs from
    // left to right and may skip a library that nothing before it needs.
    cmd.insert(cmd.end(), link_args.begin(), link_args.end());
    const auto [rc, errors] = run_capturing_errors(cmd, out.parent_path() / "cc-errors");
    // Source and error file go before the exit code is looked at, so a failed build leaves nothing
    // behind either. The message is already held in `errors`.
    fs::remove(out.parent_path() / "elf-main.c");
    fs::remove(out.parent_path() / "cc-errors");
    if (rc != 0) throw std::runtime_error("building an ELF fixture failed: " + errors);
}
#endif

std::string trusted_comment(const std::string& minisig) {
    std::istringstream lines(minisig);
    std::string line;
    // A minisign signature has four lines: an untrusted comment, the signature, the trusted
    // comment and a signature over that comment. Three reads therefore stop at the trusted one,
    // which is returned with its "trusted comment: " label.
    for (int k = 0; k < 3; ++k) std::getline(lines, line);
    return line;
}

// What the release tool publishes is exactly what the launcher checks, verifies and installs.
TEST(ReleaseTool, PublishesAnUpdateThatTheLauncherFindsVerifiesAndInstalls) {
#if defined(__APPLE__)
    GTEST_SKIP() << "on a Mac the release tool signs what it publishes, which this stand-in bundle is not made for; "
                    "the macOS CI job publishes the real bundle";
#endif
    ScratchDir scratch;
    const fs::path build = scratch / "build";
    const fs::path built_bundle = build / "TARNIK.app";
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");  // minisign.key + minisign.pub
    // Published without --version: the launcher's mark names the version.
    const std::string launcher_0_1_112 = elf_with_key("launcher 0.1.112" + version_mark("0.1.112"), key.public_b64);
    // The file starts as an ELF header does, which is how the tool tells the platform. The mark
    // inside gives the version and the key section the update key, so the bundle passes the tool's
    // checks without being a program that could run.
    write_file(built_bundle / "Contents" / "MacOS" / "tarnik-launcher", launcher_0_1_112);
    // Incompressible content, so the archive clears the size floor as a real bundle does.
    write_file(built_bundle / "Contents" / "MacOS" / "halvorin-desk", testing::random_bytes(1'200'000, 3));

    const fs::path site = scratch / "site";
    LoopbackServer host([&](const std::string& target) {
        // Cuts the leading slash and the query: "/launcher/a.json?t=5" has its '?' at 16, so 15
        // characters from position 1 give "launcher/a.json". With no query the length is far
        // beyond the end and substr takes the whole rest.
        const fs::path file = site / target.substr(1, target.find('?') - 1);
        if (!fs::is_regular_file(file)) return testing::reply(404, "<html>not found</html>", "text/html");
        return testing::reply(200, read_file(file));
    });
    // The server was created first because its address goes into the published manifest as the
    // base URL. The files it serves appear in `site` while it is already running.
    ASSERT_EQ(make_release({"--bundle", built_bundle.string(), "--key", key.secret.string(), "--base-url",
                            host.url("/launcher/"), "--out", site.string()}),
              0);

    // The published file goes through the launcher's own parser, so a manifest that only a general
    // JSON reader would accept fails here.
    auto manifest = parse_manifest(read_file(site / "launcher" / "portable-latest.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version, "0.1.112");
    const auto artifact = platform_artifact(*manifest);
    ASSERT_TRUE(artifact);
#if defined(__APPLE__)
    const std::string archive_name = "TARNIK-0.1.112.tar.gz";
#else
    const std::string archive_name = "TARNIK-0.1.112-linux.tar.gz";
#endif
    EXPECT_EQ(artifact->url, host.url("/launcher/" + archive_name));
    // The digest in the manifest is compared with one computed from the file on disk, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(artifact->sha256, sha256_hex(read_file(site / "launcher" / archive_name)));
    // The trusted comment is covered by the signature. It ties the archive to its version and file
    // name.
    EXPECT_EQ(trusted_comment(read_file(site / "launcher" / (archive_name + ".minisig"))),
              "trusted comment: version:0.1.112 file:" + archive_name);

    UpdateChannel channel;
    channel.manifest_url = host.url("/launcher/portable-latest.json");
    // One version behind the published one, so that the check has something to offer.
    channel.running_version = "0.1.111";
    channel.public_key = key.public_b64;
    auto available = check_update_from(channel);
    ASSERT_TRUE(available.has_value()) << available.error();
    EXPECT_EQ(*available, "0.1.112");

    // The running launcher: an installed bundle of the older version.
    const fs::path running = scratch / "Applications" / "TARNIK.app";
    // The content differs from the published launcher, which lets the check after the install tell
    // a replaced bundle from an untouched one.
    write_file(running / "Contents" / "MacOS" / "tarnik-launcher", "launcher 0.1.111");
    fs::create_directories(scratch / "tmp");
    // Records the calls made into the environment in their order. The relaunch and the exit are
    // replaced by entries here, since the real ones would start a program and end the test.
    std::vector<std::string> calls;
    ApplyEnvironment env{
        .executable = (running / "Contents" / "MacOS" / "tarnik-launcher").string(),
        .temp_dir = scratch / "tmp",
        .pid = 77,
        .release_instance_guard = [&] { calls.push_back("release guard"); },
        .relaunch =
            [&](const fs::path& b) {
                calls.push_back("relaunch " + b.string());
                return Status{};
            },
        .exit_now = [&] { calls.push_back("exit"); },
    };
    // The callback receives the downloaded archive once it has been verified and applies it to the
    // running bundle. Its text comes back as the error of install_update_from, and "installed"
    // marks success here.
    auto installed = install_update_from(channel, archive_file_path(env.temp_dir, env.pid), [&](ArchiveFile archive) {
        auto r = apply_update_in(std::move(archive), env);
        return r ? std::string("installed") : r.error().text;
    });
    // A completed install has no value to return either, as the real launcher exits at that point.
    // What tells success from failure is the text.
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "installed");
    EXPECT_EQ(read_file(running / "Contents" / "MacOS" / "tarnik-launcher"), launcher_0_1_112);
    // The order is part of what is checked: the instance guard is released before the new launcher
    // starts, and the exit comes last.
    EXPECT_EQ(calls, (std::vector<std::string>{"release guard", "relaunch " + running.string(), "exit"}));

    // The manifest is signed too, and good for 14 days from its publication; --resign signs it
    // again with a new expiry and touches no archive.
    const fs::path manifest_file = site / "launcher" / "portable-latest.json";
    // Reads the manifest again at each call, so after --resign it sees the new expiry and not a
    // remembered one.
    const auto expiry = [&] {
        return parse_utc_time(Json::parse(read_file(manifest_file)).at("expires").get<std::string>());
    };
    ASSERT_TRUE(expiry());
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // `now` is taken once after publishing, and the seconds left are divided by 86,400 to give
    // days. The tolerance of 0.01 day is about 14 minutes, room enough for a slow run.
    const auto days_left = [&] { return std::chrono::duration<double>(*expiry() - now).count() / 86400; };
    EXPECT_NEAR(days_left(), 14.0, 0.01);
    EXPECT_TRUE(
        verify_signed_bytes(read_file(manifest_file), read_file(manifest_file.string() + ".minisig"), key.public_b64));
    // Bytes and modification time are both kept. The bytes alone would not show an archive that
    // was written again with the same content.
    const std::string archive_bytes = read_file(site / "launcher" / archive_name);
    const auto archive_time = fs::last_write_time(site / "launcher" / archive_name);
    // Signing again takes the site, the key and the new lifetime, but no bundle and no base URL,
    // since the manifest already holds the rest.
    ASSERT_EQ(make_release({"--resign", "--key", key.secret.string(), "--out", site.string(), "--expires-days", "3"}),
              0);
    EXPECT_NEAR(days_left(), 3.0, 0.01);
    EXPECT_EQ(read_file(site / "launcher" / archive_name), archive_bytes);
    EXPECT_EQ(fs::last_write_time(site / "launcher" / archive_name), archive_time);
    available = check_update_from(channel);
    ASSERT_TRUE(available.has_value()) << available.error();
    EXPECT_EQ(*available, "0.1.112") << "the manifest signed again is still believed";

    // Signed with the development key, so a launcher trusting another key refuses it.
    channel.public_key = testing::MinisignKey::make(scratch / "keys", "other").public_b64;
    // The archive's own signature is not reached: the manifest is checked first with the channel's
    // key and fails, so the callback must not run.
    auto refused = install_update_from(channel, archive_file_path(env.temp_dir, env.pid),
                                       [](ArchiveFile) { return std::string("must not be reached"); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, Reason::channel_signature_invalid) << "its manifest is refused first";
}

// Publishing a version after others of the same platform makes a delta from each of the newest
// of them, signed as made from that version, and lists it in the manifest.
TEST(ReleaseTool, PublishesADeltaFromEachOfTheNewestEarlierVersions) {
#if defined(__APPLE__)
    GTEST_SKIP() << "on a Mac the release tool signs what it publishes, which this stand-in bundle is not made for";
#endif
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    const fs::path site = scratch / "site";
    // Incompressible, so that every archive clears the size floor; the same engine in each.
    const std::string engine = testing::random_bytes(1'200'000, 3);
    // Publishes one version from a build folder of its own into the shared site. The archives left
    // there by earlier calls are what the tool can make deltas from, so the order of the calls
    // below is part of the test.
    const auto publish = [&](const std::string& version, std::vector<std::string> extra = {}) {
        const fs::path bundle = scratch / ("build-" + version) / "TARNIK.app";
        write_file(bundle / "Contents" / "MacOS" / "tarnik-launcher",
                   elf_with_key("launcher " + version + version_mark(version), key.public_b64));
        // The same engine bytes go into each version, so two versions differ in the small launcher
        // alone and a delta between them should stay small.
        write_file(bundle / "Contents" / "MacOS" / "halvorin-desk", engine);
        std::vector<std::string> args = {"--bundle",   bundle.string(),
                                         "--key",      key.secret.string(),
                                         "--base-url", "https://updates.example/launcher/",
                                         "--out",      site.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return make_release(args);
    };
    // A manifest without the member counts as an empty list, which is the expected state after the
    // first version.
    const auto deltas = [&] {
        return Json::parse(read_file(site / "launcher" / "portable-latest.json")).value("linuxDeltas", Json::array());
    };
    ASSERT_EQ(publish("0.1.111"), 0);
    EXPECT_EQ(deltas(), Json::array()) << "nothing earlier to make a delta from";
    ASSERT_EQ(publish("0.1.112"), 0);
    // By now 0.1.111 and 0.1.112 are both published; the limit of 1 must leave the older one out.
    ASSERT_EQ(publish("0.1.113", {"--deltas", "1"}), 0);
    ASSERT_EQ(deltas().size(), 1u) << "only the newest earlier version with --deltas 1";
    ASSERT_EQ(publish("0.1.114"), 0);
    const Json listed = deltas();
    // Back at the default number, 0.1.114 gets a delta from each of its three predecessors. The
    // earlier --deltas 1 has no lasting effect.
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::string> froms;
    for (const Json& d : listed) {
        froms.push_back(d.at("from").get<std::string>());
        const std::string name = "TARNIK-0.1.114-linux-from-" + froms.back() + ".delta";
        EXPECT_EQ(d.at("url"), "https://updates.example/launcher/" + name);
        const std::string bytes = read_file(site / "launcher" / name);
        EXPECT_TRUE(bytes.starts_with("TARNIK-DELTA 1\n"));
        EXPECT_EQ(d.at("sha256"), sha256_hex(bytes));
        // The engine alone is 1,200,000 incompressible bytes. A delta below 20,000 therefore
        // cannot contain it.
        EXPECT_LT(bytes.size(), 20'000u) << "the engine is copied from the running bundle, not sent again";
        const std::string minisig = read_file(site / "launcher" / (name + ".minisig"));
        // The signed comment of a delta names the version it starts from as well, so a signature
        // made for one starting version does not fit another.
        EXPECT_EQ(trusted_comment(minisig), "trusted comment: version:0.1.114 file:" + name + " from:" + froms.back());
        // The manifest carries the complete .minisig file in base64, all of its lines included,
        // and not just the signature line.
        EXPECT_EQ(d.at("signature"),
                  base64_encode({reinterpret_cast<const std::uint8_t*>(minisig.data()), minisig.size()}));
    }
    // Compares the order too: the newest starting version comes first.
    EXPECT_EQ(froms, (std::vector<std::string>{"0.1.113", "0.1.112", "0.1.111"}));
}

// One manifest serves both platforms: publishing one platform's bundle writes its own three
// members and keeps the other platform's.
TEST(ReleaseTool, WritesTheMembersOfTheBundlesPlatformAndKeepsTheOtherPlatforms) {
#if defined(__APPLE__)
    GTEST_SKIP() << "on a Mac the release tool signs what it publishes; the macOS CI job publishes the real bundle";
#else
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    // The release tool checks a Mach-O bundle's executables, so this one is a real one.
    MachOFixtures macho(scratch / "macho", key.public_b64);
    // Built outside the bundles and read back as bytes, so that a row can place it like any other
    // launcher. The file name is what makes the fixture put in the version mark and the key.
    macho.executable(scratch / "macho" / "tarnik-launcher");
    const std::string kMachO = read_file(scratch / "macho" / "tarnik-launcher");
    const fs::path site = scratch / "site";
    const fs::path manifest_file = site / "launcher" / "portable-latest.json";
    const struct {
        const char* name;
        std::string executable;
        std::vector<std::string> extra;
        // `member` and `other` double as prefixes: "linux" stands for the members linux,
        // linuxSha256 and linuxSignature.
        const char* member;  // the members written; nullptr: the tool refuses
        const char* other;
        const char* archive;
    } cases[] = {
        {"ELF",
         elf_with_key("launcher" + version_mark("0.1.112"), key.public_b64),
         {},
         "linux",
         "mac",
         "TARNIK-0.1.112-linux.tar.gz"},
        {"Mach-O", kMachO, {"--ad-hoc"}, "mac", "linux", "TARNIK-0.1.112.tar.gz"},
        {"ELF, platform given",
         elf_with_key("launcher" + version_mark("0.1.112"), key.public_b64),
         {"--platform", "linux"},
         "linux",
         "mac",
         "TARNIK-0.1.112-linux.tar.gz"},
        // A launcher of neither kind: its platform cannot be told, nor the key it verifies with.
        {"neither", "#!/bin/sh\nlauncher" + version_mark("0.1.112"), {}, nullptr, nullptr, nullptr},
        {"neither, platform given",
         "#!/bin/sh\nlauncher" + version_mark("0.1.112"),
         {"--platform", "linux"},
         nullptr,
         nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        const fs::path bundle = scratch / c.name / "TARNIK.app";
        write_file(bundle / "Contents" / "MacOS" / "tarnik-launcher", c.executable);
        // Written for the ELF rows too, which keeps the setup the same for each case; the Mach-O
        // row needs it for the checks on a Mac bundle.
        write_info_plist(bundle);
        pad_bundle(bundle);
        // A manifest of the same version that already lists both platforms, with texts easy to
        // recognise. "mac-digest" found after a Linux release can only have been carried over.
        const std::string earlier =
            Json{{"version", "0.1.112"},         {"mac", "https://mac/a"},     {"macSha256", "mac-digest"},
                 {"macSignature", "mac-sig"},    {"linux", "https://linux/a"}, {"linuxSha256", "linux-digest"},
                 {"linuxSignature", "linux-sig"}}
                .dump();
        // Written afresh for each case, so no case sees what the one before it published.
        write_file(manifest_file, earlier);
        std::vector<std::string> args = {"--bundle",   bundle.string(),
                                         "--key",      key.secret.string(),
                                         "--base-url", "https://updates.example/launcher/",
                                         "--out",      site.string(),
                                         "--version",  "0.1.112"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const int rc = make_release(args);
        if (c.member == nullptr) {
            EXPECT_NE(rc, 0) << c.name;
            // Compared byte by byte, so a manifest rewritten with equal content would count as
            // touched.
            EXPECT_EQ(read_file(manifest_file), earlier) << c.name << ": the manifest stays as it was";
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        const Json written = Json::parse(read_file(manifest_file));
        const std::string m = c.member, o = c.other;
        EXPECT_EQ(written.at(m), "https://updates.example/launcher/" + std::string(c.archive)) << c.name;
        EXPECT_EQ(written.at(m + "Sha256"), sha256_hex(read_file(site / "launcher" / c.archive))) << c.name;
        // The new signature is not computed here. The check shows that the old text was replaced,
        // while the digest above is compared exactly.
        EXPECT_NE(written.at(m + "Signature"), m + "-sig") << c.name;
        EXPECT_EQ(written.at(o), "https://" + o + "/a") << c.name;
        EXPECT_EQ(written.at(o + "Sha256"), o + "-digest") << c.name;
        EXPECT_EQ(written.at(o + "Signature"), o + "-sig") << c.name;
        EXPECT_EQ(written.at("version"), "0.1.112") << c.name;
    }
#endif
}

#if !defined(__APPLE__)
// What the release tool publishes must start on a user's machine: a bundle that would not is
// refused with the file and the reason, and nothing of it is published.
TEST(ReleaseChecks, RefuseABundleThatWouldNotStartNamingTheFileAndTheReasonAndPublishNothing) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    MachOFixtures macho(scratch / "macho", key.public_b64);
    const struct {
        const char* name;
        // Builds the faulty bundle. Files that must lie outside it, such as the library imitating
        // a Homebrew one, go into `work`.
        std::function<void(const fs::path& bundle, const fs::path& work)> make;
        // Parts of the refusal, each of which has to appear. A bundle can have several faults: the
        // run path case expects both the outside folder and the missing library to be named in one
        // run.
        std::vector<std::string> said;  // what the refusal says
    } cases[] = {
        {"a launcher loading a library from Homebrew",
         [&](const fs::path& b, const fs::path& w) {
             macho.library(w / "libintl.8.dylib", "/opt/homebrew/opt/gettext/lib/libintl.8.dylib");
             macho.executable(b / "Contents/MacOS/tarnik-launcher", {(w / "libintl.8.dylib").string()});
         },
         {"TARNIK.app/Contents/MacOS/tarnik-launcher: loads /opt/homebrew/opt/gettext/lib/libintl.8.dylib from outside "
          "the bundle"}},
        {"a library built for macOS 14 under a minimum of 11.0",
         [&](const fs::path& b, const fs::path&) {
             const fs::path lib = b / "Contents/Frameworks/libwebp.7.dylib";
             macho.library(lib, "@rpath/libwebp.7.dylib", {}, "14.0");
             macho.executable(b / "Contents/MacOS/tarnik-launcher", {lib.string()}, {"@executable_path/../Frameworks"});
         },
         {"TARNIK.app/Contents/Frameworks/libwebp.7.dylib: needs macOS 14.0, newer than the bundle's "
          "LSMinimumSystemVersion 11.0"}},
        {"an engine without an arm64 slice",
         [&](const fs::path& b, const fs::path&) {
             macho.executable(b / "Contents/MacOS/tarnik-launcher");
             macho.executable(b / "Contents/MacOS/halvorin-desk", {}, {}, "x86_64");
         },
         {"TARNIK.app/Contents/MacOS/halvorin-desk: has no arm64 slice (only x86_64)"}},
        {"a launcher searching a run path outside the bundle, for a library the bundle lacks",
         [&](const fs::path& b, const fs::path& w) {
             macho.library(w / "libsodium.26.dylib", "@rpath/libsodium.26.dylib");
             macho.executable(b / "Contents/MacOS/tarnik-launcher", {(w / "libsodium.26.dylib").string()},
                              {"@executable_path/../Frameworks", "/opt/homebrew/lib"});
         },
         {"TARNIK.app/Contents/MacOS/tarnik-launcher: searches the run path /opt/homebrew/lib, outside the bundle",
          "TARNIK.app/Contents/MacOS/tarnik-launcher: loads @rpath/libsodium.26.dylib, which no run path finds inside "
          "the bundle"}},
        {"a library that loads another from Homebrew",
         [&](const fs::path& b, const fs::path& w) {
             macho.library(w / "libzstd.1.dylib", "/opt/homebrew/opt/zstd/lib/libzstd.1.dylib");
             const fs::path lib = b / "Contents/Frameworks/libcurl.4.dylib";
             macho.library(lib, "@rpath/libcurl.4.dylib", {(w / "libzstd.1.dylib").string()});
             macho.executable(b / "Contents/MacOS/tarnik-launcher", {lib.string()}, {"@executable_path/../Frameworks"});
         },
         {"TARNIK.app/Contents/Frameworks/libcurl.4.dylib: loads /opt/homebrew/opt/zstd/lib/libzstd.1.dylib from "
          "outside "
          "the bundle"}},
        {"a Linux launcher needing a library this system lacks",
         [&](const fs::path& b, const fs::path& w) {
             write_file(w / "gone.c", "int gone(void) { return 1; }\n");
             ASSERT_EQ(testing::run({TARNIK_ELF_CC, "-shared", "-fPIC", "-o", (w / "libtarnik-gone.so").string(),
                                     (w / "gone.c").string()}),
                       0);
             elf_program(b / "Contents/MacOS/tarnik-launcher", key.public_b64,
                         {"-Wl,--no-as-needed", "-L" + w.string(), "-ltarnik-gone"});
             fs::remove(w / "libtarnik-gone.so");
             elf_program(b / "Contents/MacOS/halvorin-desk", key.public_b64);
         },
         {"TARNIK.app/Contents/MacOS/tarnik-launcher: needs libtarnik-gone.so, which this system lacks"}},
    };
    // Each case has its own folder under its name, so the site, the error file and the work files
    // of one cannot influence another.
    for (const auto& c : cases) {
        const fs::path root = scratch / "cases" / c.name;
        const fs::path bundle = root / "build" / "TARNIK.app";
        fs::create_directories(root / "work");
        // The plist comes before the launcher and sets the minimum of 11.0, against which the
        // library built for macOS 14.0 is judged.
        write_info_plist(bundle);
        // Has to run before the arguments are put together, because ad_hoc_if_mac reads the
        // launcher it creates. An ASSERT failing inside one of these functions leaves that
        // function alone, and the loop goes on.
        c.make(bundle, root / "work");
        const fs::path site = root / "site";
        const auto [rc, errors] = run_capturing_errors(
            ad_hoc_if_mac({"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh", "--bundle", bundle.string(),
                           "--key", key.secret.string(), "--base-url", "https://updates.example/launcher/", "--out",
                           site.string(), "--version", "0.1.112"},
                          bundle),
            root / "errors");
        EXPECT_EQ(rc, 1) << c.name << "\n" << errors;
        for (const auto& said : c.said)
            EXPECT_NE(errors.find(said), std::string::npos) << c.name << ": " << said << "\n" << errors;
        EXPECT_NE(errors.find("nothing was published"), std::string::npos) << c.name;
        // Empty folders are allowed, since the tool may have created the site before refusing.
        // What counts is that no file is in it.
        std::vector<fs::path> published;
        if (fs::exists(site))
            for (const auto& e : fs::recursive_directory_iterator(site))
                if (!e.is_directory()) published.push_back(e.path());
        EXPECT_TRUE(published.empty()) << c.name << ": " << ::testing::PrintToString(published);
    }
}

TEST(ReleaseChecks, PublishASelfContainedBundleOfEitherPlatform) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    MachOFixtures macho(scratch / "macho", key.public_b64);
    const fs::path mac = scratch / "mac" / "TARNIK.app";
    // A minimum written "14" is macOS 14.0: a library built for 14.0 does not need a newer one.
    write_info_plist(mac, kBuiltVersion, "14");
    // The library needs macOS 14.0 exactly, so this release goes through only if "14" and "14.0"
    // are taken as equal.
    macho.library(mac / "Contents/Frameworks/libcurl.4.dylib", "@rpath/libcurl.4.dylib", {}, "14.0");
    // The executables load this library, and it loads libcurl, so the check has to follow a chain
    // of two inside the bundle. The second step uses @rpath although this library has no run path
    // itself; the executable's run path serves for it.
    macho.library(mac / "Contents/Frameworks/libwx_baseu-3.2.0.dylib", "@rpath/libwx_baseu-3.2.0.dylib",
                  {(mac / "Contents/Frameworks/libcurl.4.dylib").string()});
    for (const char* exe : {"tarnik-launcher", "halvorin-desk"})
        macho.executable(mac / "Contents/MacOS" / exe, {(mac / "Contents/Frameworks/libwx_baseu-3.2.0.dylib").string()},
                         {"@executable_path/../Frameworks"});
    const fs::path linux_bundle = scratch / "linux" / "TARNIK.app";
    // The program calls nothing from libm. Without --no-as-needed the linker could drop the
    // dependency, and the case of a library that this system does have would go untested.
    elf_program(linux_bundle / "Contents/MacOS/tarnik-launcher", key.public_b64, {"-Wl,--no-as-needed", "-lm"});
    elf_program(linux_bundle / "Contents/MacOS/halvorin-desk", key.public_b64);
    pad_bundle(mac);
    pad_bundle(linux_bundle);

    const fs::path site = scratch / "site";
    // Both bundles go into one site, the Mac one first. The Linux release then has to keep the Mac
    // members already in the manifest, the minimum system version among them.
    for (const auto& [bundle, member] : {std::pair{mac, "mac"}, std::pair{linux_bundle, "linux"}}) {
        const auto [rc, errors] = run_capturing_errors(
            ad_hoc_if_mac({"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh", "--bundle", bundle.string(),
                           "--key", key.secret.string(), "--base-url", "https://updates.example/launcher/", "--out",
                           site.string(), "--version", "0.1.112"},
                          bundle),
            scratch / "errors");
        EXPECT_EQ(rc, 0) << member << "\n" << errors;
    }
    const Json manifest = Json::parse(read_file(site / "launcher" / "portable-latest.json"));
    EXPECT_EQ(manifest.value("mac", ""), "https://updates.example/launcher/TARNIK-0.1.112.tar.gz");
    EXPECT_EQ(manifest.value("linux", ""), "https://updates.example/launcher/TARNIK-0.1.112-linux.tar.gz");
    // The Mac bundle's minimum, so that an older Mac is offered nothing; kept when the Linux
    // bundle is published after it.
    EXPECT_EQ(manifest.value("macMinimumSystemVersion", ""), "14");
}

// The macOS build loads Homebrew's libraries where Homebrew keeps them; the bundling step copies
// them into the bundle and re-points every load path, after which the release tool accepts it.
TEST(MacBundling, CopiesTheLibrariesLoadedFromOutsideIntoTheBundleAndRepointsThem) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    MachOFixtures macho(scratch / "macho", key.public_b64);
    // Stands in for Homebrew's folder. It lies outside the bundle like the real one, but in the
    // scratch folder, so nothing on the machine is touched.
    const fs::path prefix = scratch / "homebrew";
    // One library by its full path, one through a run path, the first loading the second.
    macho.library(prefix / "opt/brotli/lib/libbrotlicommon.1.dylib", "@rpath/libbrotlicommon.1.dylib");
    // This library's install name is its full path, while the one it loads is recorded as
    // @rpath/libbrotlicommon.1.dylib and found through the run path given last. The bundling step
    // meets both ways of naming a library.
    macho.library(
        prefix / "opt/brotli/lib/libbrotlidec.1.dylib", (prefix / "opt/brotli/lib/libbrotlidec.1.dylib").string(),
        {(prefix / "opt/brotli/lib/libbrotlicommon.1.dylib").string()}, "11.0", {(prefix / "opt/brotli/lib").string()});
    const fs::path bundle = scratch / "build" / "TARNIK.app";
    write_info_plist(bundle);
    macho.executable(bundle / "Contents/MacOS/tarnik-launcher",
                     {(prefix / "opt/brotli/lib/libbrotlidec.1.dylib").string(),
                      (prefix / "opt/brotli/lib/libbrotlicommon.1.dylib").string()},
                     {(prefix / "opt/brotli/lib").string()});
    macho.executable(bundle / "Contents/MacOS/halvorin-desk");
    pad_bundle(bundle);
    // The same command is run before and after the bundling step, so the different outcome can
    // only come from what that step changed in the bundle.
    const std::vector<std::string> release = {"bash",       TARNIK_SOURCE_DIR "/tools/release/make_release.sh",
                                              "--bundle",   bundle.string(),
                                              "--key",      key.secret.string(),
                                              "--base-url", "https://updates.example/launcher/",
                                              "--out",      (scratch / "site").string(),
                                              "--version",  "0.1.112",
                                              "--ad-hoc"};
    // The refusal beforehand proves that the fixture does depend on outside libraries. Without it,
    // a bundle that was fine from the start would pass the test with the bundling step doing
    // nothing.
    const auto [refused, why] = run_capturing_errors(release, scratch / "errors-before");
    ASSERT_EQ(refused, 1) << why;
    EXPECT_NE(
        why.find("loads " + (prefix / "opt/brotli/lib/libbrotlidec.1.dylib").string() + " from outside the bundle"),
        std::string::npos)
        << why;

    // Runs the build's bundling script by itself. The LLVM versions of otool and install_name_tool
    // read and edit Mach-O files on this system, where Apple's tools do not exist.
    const auto [rc, errors] = run_capturing_errors(
        {"cmake", "-DBUNDLE=" + bundle.string(), "-DOTOOL=" TARNIK_LLVM_OTOOL,
         "-DINSTALL_NAME_TOOL=" TARNIK_LLVM_INSTALL_NAME_TOOL, "-P", TARNIK_SOURCE_DIR "/cmake/bundle_macos.cmake"},
        scratch / "errors-bundling");
    ASSERT_EQ(rc, 0) << errors;
    // The second library has to be copied as well, although no absolute path in the launcher leads
    // to it.
    for (const char* lib : {"libbrotlidec.1.dylib", "libbrotlicommon.1.dylib"})
        EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/Frameworks" / lib)) << lib;

    const auto [published, after] = run_capturing_errors(release, scratch / "errors-after");
    EXPECT_EQ(published, 0) << after;
    EXPECT_TRUE(fs::exists(scratch / "site" / "launcher" / "TARNIK-0.1.112.tar.gz"));
}
// Files under `dir`, none when it does not exist.
std::vector<fs::path> files_under(const fs::path& dir) {
    // Folders are left out of the result, so a site that holds nothing but empty folders counts as
    // unpublished.
    std::vector<fs::path> found;
    if (fs::exists(dir))
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) found.push_back(e.path());
    return found;
}

// A refusal by the release tool: exit status 1, exactly `said` on standard error ("{bundle}"
// standing for the bundle's path), and nothing published.
void expect_refused(int rc, const std::string& errors, std::string said, const fs::path& bundle, const fs::path& site,
                    const std::string& name) {
    // "{bundle}" is 8 characters long and may occur more than once in a text. The loop ends when
    // none is left, which requires that the bundle's path does not contain the placeholder itself.
    for (std::size_t at; (at = said.find("{bundle}")) != std::string::npos;) said.replace(at, 8, bundle.string());
    EXPECT_EQ(rc, 1) << name;
    // The whole of standard error is compared, so an additional warning or a second message fails
    // the check as well as a wrong one.
    EXPECT_EQ(errors, "make_release: " + said + "\n") << name;
    EXPECT_EQ(files_under(site), std::vector<fs::path>{}) << name;
}

// Gatekeeper opens a downloaded app only when a Developer ID signed it and Apple notarized it, so
// a macOS release goes out either made for users or, asked for by name, ad hoc for testing with a
// plain warning. (On a Linux machine nothing can sign: only the ad hoc form is possible there.)
TEST(ReleaseChecks, PublishAMacReleaseOnlySignedForUsersOrAskedForAdHocByName) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    MachOFixtures macho(scratch / "macho", key.public_b64);
    // Expected in two rows: for a Mac bundle with no signing option, and for a notary profile
    // given without a Developer ID.
    const std::string for_users =
        "refused: a macOS release for users needs --sign-identity \"Developer ID Application: …\" and --notary-profile "
        "NAME (see README, \"Releasing for macOS\"); for testing only, ask for an ad hoc release with --ad-hoc, which "
        "will not open on other Macs; nothing was published";
    const struct {
        const char* name;
        // Chooses which kind of launcher goes into the bundle. For a published case it also says
        // whether the ad hoc warning must appear.
        bool mac;
        std::vector<std::string> args;
        std::string said;  // empty: published, with the warning for a Mac bundle
    } cases[] = {
        {"a Mac bundle, nothing asked", true, {}, for_users},
        {"a Developer ID without notarization",
         true,
         {"--sign-identity", "Developer ID Application: T (TEAM123456)"},
         "refused: a macOS release signed by a Developer ID must also be notarized (--notary-profile NAME, credentials "
         "stored with `xcrun notarytool store-credentials NAME`): Gatekeeper refuses to open an app that is not; "
         "nothing was published"},
        {"a notary profile without a Developer ID", true, {"--notary-profile", "tarnik"}, for_users},
        {"ad hoc and a Developer ID at once",
         true,
         {"--ad-hoc", "--sign-identity", "Developer ID Application: T (TEAM123456)"},
         "--ad-hoc cannot be combined with --sign-identity or --notary-profile"},
        {"a Mac bundle asked for ad hoc", true, {"--ad-hoc"}, ""},
        {"a Linux bundle asked for ad hoc",
         false,
         {"--ad-hoc"},
         "--ad-hoc, --sign-identity and --notary-profile are for macOS bundles; {bundle} is a linux one"},
        {"a Linux bundle", false, {}, ""},
    };
    for (const auto& c : cases) {
        const fs::path root = scratch / "cases" / c.name;
        const fs::path bundle = root / "build" / "TARNIK.app";
        if (c.mac) {
            write_info_plist(bundle);
            macho.executable(bundle / "Contents/MacOS/tarnik-launcher");
        } else {
            write_file(bundle / "Contents/MacOS/tarnik-launcher",
                       elf_with_key("launcher" + version_mark("0.1.112"), key.public_b64));
        }
        pad_bundle(bundle);
        const fs::path site = root / "site";
        std::vector<std::string> args = {"bash",       TARNIK_SOURCE_DIR "/tools/release/make_release.sh",
                                         "--bundle",   bundle.string(),
                                         "--key",      key.secret.string(),
                                         "--base-url", "https://updates.example/launcher/",
                                         "--out",      site.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The warning is kept in the output here because its presence is checked at the end of the
        // loop. The refused cases therefore also show that a refusal comes without it.
        const auto [rc, errors] = run_capturing_errors(args, root / "errors", /*keep_ad_hoc_warning=*/true);
        if (!c.said.empty()) {
            expect_refused(rc, errors, c.said, bundle, site, c.name);
            continue;
        }
        EXPECT_EQ(rc, 0) << c.name << "\n" << errors;
        EXPECT_TRUE(fs::exists(site / "launcher" / "portable-latest.json")) << c.name;
        // Compares two truth values, so both errors are caught: a Mac release published without
        // the warning and a Linux one published with it.
        EXPECT_EQ(errors.find(kAdHocWarning) != std::string::npos, c.mac) << c.name << "\n" << errors;
    }
}

// A release is verified with the key its bundle was built with, and it verifies the release
// after it with that key too: a bundle whose key is not the public half of the signing key, or
// that has none, is refused, since its users could never take another update.
TEST(ReleaseChecks, RefuseABundleThatCouldNotVerifyTheReleaseAfterIt) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    const auto other = testing::MinisignKey::make(scratch / "other-keys", "minisign");
    // A signing key with no public half beside it: the check is the signature itself.
    const auto lone = testing::MinisignKey::make(scratch / "lone-keys", "minisign");
    // Only the file is deleted. The key's text stays in `lone.public_b64`, with which the
    // launchers of two rows are built.
    fs::remove(lone.public_file);
    // These fixtures put the other key into their launchers, so the Mach-O row has a valid key
    // section holding the wrong key.
    MachOFixtures macho_other(scratch / "macho", other.public_b64);
    macho_other.executable(scratch / "macho" / "tarnik-launcher");
    const std::string mac_other = read_file(scratch / "macho" / "tarnik-launcher");
    const std::string mark = "launcher" + version_mark("0.1.112");
    // Ends most of the refusals below: the tool knows the right public key and prints the complete
    // build option. For the lone signing key it has none to print, so that row expects a
    // description instead.
    const std::string build_with = "build it again with -DTARNIK_UPDATE_PUBLIC_KEY=\"" + key.public_b64 + "\"";
    const std::string other_key_said = "refused {bundle}: it was built to verify updates with the key(s) " +
                                       other.public_b64 + ", none of which is the public half of " +
                                       key.secret.string() + ": it could never verify the release after it; " +
                                       build_with + "; nothing was published";
    // A launcher may hold several keys separated by commas, and it is enough that one of them
    // belongs to the signer. In the "no key section" row, 7 identification bytes and 57 zeros fill
    // a 64-byte header whose section offset is 0, so there is no section to find; the "no key" row
    // has the section with an empty text in it.
    const struct {
        const char* name;
        std::string launcher;
        // Points at one of the keys above, which outlive the table. The signer can thus differ
        // from the key built into the launcher, which is the subject of the test.
        const testing::MinisignKey* signer;
        bool mac;
        std::string said;  // empty: published
    } cases[] = {
        {"the public half of the signing key", elf_with_key(mark, key.public_b64), &key, false, ""},
        {"two keys, the signing key's public half second", elf_with_key(mark, other.public_b64 + "," + key.public_b64),
         &key, false, ""},
        {"two keys, neither the signing key's", elf_with_key(mark, other.public_b64 + "," + lone.public_b64), &key,
         false,
         "refused {bundle}: it was built to verify updates with the key(s) " + other.public_b64 + "," +
             lone.public_b64 + ", none of which is the public half of " + key.secret.string() +
             ": it could never verify the release after it; " + build_with + "; nothing was published"},
        {"another key", elf_with_key(mark, other.public_b64), &key, false, other_key_said},
        {"another key, in a Mach-O launcher", mac_other, &key, true, other_key_said},
        {"another key, no public key beside the signing key", elf_with_key(mark, other.public_b64), &lone, false,
         "refused {bundle}: it was built to verify updates with the key(s) " + other.public_b64 +
             ", none of which is the public half of " + lone.secret.string() +
             ": it could never verify the release after it; build it again with "
             "-DTARNIK_UPDATE_PUBLIC_KEY=\"<the public key of " +
             lone.secret.string() + ">\"; nothing was published"},
        {"the public half, no public key beside the signing key", elf_with_key(mark, lone.public_b64), &lone, false,
         ""},
        {"no key", elf_with_key(mark, ""), &key, false,
         "refused {bundle}: it was built without an update key (TARNIK_UPDATE_PUBLIC_KEY was empty), so it could "
         "never verify an update: its users would stay on this release for good; " +
             build_with + "; nothing was published"},
        {"no key section", kElf + std::string(57, '\0') + mark, &key, false,
         "refused {bundle}: its launcher ({bundle}/Contents/MacOS/tarnik-launcher) carries no update key section, so "
         "the key it verifies updates with cannot be told; " +
             build_with + " from these sources; nothing was published"},
    };
    for (const auto& c : cases) {
        const fs::path root = scratch / "cases" / c.name;
        const fs::path bundle = root / "build" / "TARNIK.app";
        write_file(bundle / "Contents/MacOS/tarnik-launcher", c.launcher);
        if (c.mac) write_info_plist(bundle);
        pad_bundle(bundle);
        const fs::path site = root / "site";
        // No --version is given, so the version comes from the launcher's mark. The refusals
        // compared here then concern the key alone.
        const auto [rc, errors] =
            run_capturing_errors(ad_hoc_if_mac({"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh", "--bundle",
                                                bundle.string(), "--key", c.signer->secret.string(), "--base-url",
                                                "https://updates.example/launcher/", "--out", site.string()},
                                               bundle),
                                 root / "errors");
        if (!c.said.empty()) {
            expect_refused(rc, errors, c.said, bundle, site, c.name);
            continue;
        }
        EXPECT_EQ(rc, 0) << c.name << "\n" << errors;
        EXPECT_TRUE(fs::exists(site / "launcher" / "portable-latest.json")) << c.name;
    }
}

// A staged release goes out with its rollout and its notes, which the launcher reads as published;
// it is paused and resumed by rewriting the manifest alone.
TEST(ReleaseTool, PublishesAStagedReleaseWithNotesThenPausesAndResumesIt) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    const fs::path bundle = scratch / "build" / "TARNIK.app";
    write_file(bundle / "Contents/MacOS/tarnik-launcher",
               elf_with_key("launcher" + version_mark("0.1.112"), key.public_b64));
    pad_bundle(bundle);
    const fs::path notes = scratch / "notes";
    // Ends in a line break, which the published note must not have; the line break inside the
    // English note has to stay.
    write_file(notes / "ko.txt", "오류를 고쳤습니다.\n");
    write_file(notes / "en.txt", "Fixes a crash.\nFaster start.");
    const fs::path site = scratch / "site";
    const fs::path manifest_file = site / "launcher" / "portable-latest.json";
    const std::vector<std::string> publish = {"bash",       TARNIK_SOURCE_DIR "/tools/release/make_release.sh",
                                              "--bundle",   bundle.string(),
                                              "--key",      key.secret.string(),
                                              "--base-url", "https://updates.example/launcher/",
                                              "--out",      site.string()};
    // Publishes the bundle with further options and returns the exit code and the messages. The
    // same command can be used again after the site has been emptied.
    const auto release = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = publish;
        args.insert(args.end(), extra.begin(), extra.end());
        return run_capturing_errors(args, scratch / "errors");
    };
    // Changes what is already published. It names no bundle and no base URL, since a pause or a
    // resume works on the manifest in the site.
    const auto change = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"bash",  TARNIK_SOURCE_DIR "/tools/release/make_release.sh",
                                         "--out", site.string(),
                                         "--key", key.secret.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_capturing_errors(args, scratch / "errors");
    };
    // The manifest as published, without its expiry, which every signing sets anew.
    const auto without_expiry = [](const std::string& text) {
        Json m = Json::parse(text);
        m.erase("expires");
        return m;
    };
    // Throws instead of using ASSERT, which needs a function returning void; this lambda returns
    // the manifest.
    const auto published = [&] {
        auto m = parse_manifest(read_file(manifest_file));
        if (!m) throw std::runtime_error("the published manifest does not parse: " + m.error().text);
        return *m;
    };

    auto [rc, errors] =
        release({"--rollout-hours", "24", "--rollout-start", "2027-01-02T16:00:00Z", "--notes", notes.string()});
    ASSERT_EQ(rc, 0) << errors;
    // Notes exist for ko and en, and the other seven languages are listed. Missing notes are a
    // warning, so the release still goes out.
    EXPECT_NE(errors.find("make_release: warning: no release notes for ja, zh-tw, zh-cn, vi, th, id, ms"),
              std::string::npos)
        << errors;
    const auto start = *parse_utc_time("2027-01-02T16:00:00Z");
    EXPECT_EQ(published().rollout, (Rollout{start, 24, false}));
    EXPECT_EQ(published().notes, (std::map<std::string, std::string>{{"ko", "오류를 고쳤습니다."},
                                                                     {"en", "Fixes a crash.\nFaster start."}}));
    // The state to which both the refused pause and the later resume are compared.
    const std::string staged = read_file(manifest_file);

    // A pause names the version it means; another one changes nothing.
    std::tie(rc, errors) = change({"--pause", "--version", "0.1.113"});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(errors, "make_release: refused: " + manifest_file.string() +
                          " publishes 0.1.112, not 0.1.113; nothing was changed\n");
    EXPECT_EQ(read_file(manifest_file), staged);
    std::tie(rc, errors) = change({"--pause", "--version", "0.1.112"});
    ASSERT_EQ(rc, 0) << errors;
    EXPECT_EQ(published().rollout, (Rollout{start, 24, true}));
    Json paused = without_expiry(read_file(manifest_file));
    // Sets the one member the pause should have changed back to its old value. If the rest then
    // equals the manifest from before, nothing else was altered.
    paused["rollout"]["paused"] = false;
    EXPECT_EQ(paused, without_expiry(staged)) << "a pause changes nothing but the rollout's `paused`";
    // Here --version is left out, which the tool accepts; when given, as in the pauses above, it
    // has to match the published version.
    std::tie(rc, errors) = change({"--resume"});
    ASSERT_EQ(rc, 0) << errors;
    EXPECT_EQ(without_expiry(read_file(manifest_file)), without_expiry(staged));
    // Resuming a release that is not paused is an error and not a silent success.
    std::tie(rc, errors) = change({"--resume"});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(errors, "make_release: 0.1.112 is not paused; nothing was changed\n");

    // Without --rollout-start the rollout starts at the publication; without --rollout-hours
    // there is none, and a version published without one is paused as one that reached everyone.
    fs::remove_all(site);
    // Rounded down to whole seconds. A publication in the same second may be recorded without its
    // fraction, and 12:00:00 would then lie before an unrounded 12:00:00.7 and fail the comparison
    // below.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::tie(rc, errors) = release({"--rollout-hours", "1.5"});
    ASSERT_EQ(rc, 0) << errors;
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(published().rollout);
    // 1.5 has an exact binary form, so the comparison needs no tolerance.
    EXPECT_EQ(published().rollout->hours, 1.5);
    EXPECT_GE(std::chrono::system_clock::time_point(published().rollout->start), before);
    EXPECT_LE(std::chrono::system_clock::time_point(published().rollout->start), after);
    fs::remove_all(site);
    std::tie(rc, errors) = release({});
    ASSERT_EQ(rc, 0) << errors;
    EXPECT_EQ(published().rollout, std::nullopt);
    EXPECT_TRUE(published().notes.empty());
    // This manifest has no rollout at all. The pause has to add one to carry its flag.
    std::tie(rc, errors) = change({"--pause"});
    ASSERT_EQ(rc, 0) << errors;
    ASSERT_TRUE(published().rollout);
    EXPECT_TRUE(published().rollout->paused);
    // Position 0.0 comes first in a rollout, and 1,000 hours is far past the start, yet a paused
    // rollout reaches nobody.
    EXPECT_FALSE(rollout_reached(published().rollout, 0.0, after + std::chrono::hours(1000)));

    // What the launcher would not read is refused before anything is published.
    const std::string longest(2000, 'a');
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // the notes folder
        std::vector<std::string> args;
        // A text that starts with "make_release: " is the whole expected message. Anything else is
        // a part to look for, used where the message also contains a path or a longer explanation.
        std::string said;
    } refused[] = {
        {"hours below zero",
         {},
         {"--rollout-hours", "-1"},
         "make_release: refused --rollout-hours -1: give the hours as a number from 0 up, such as 24 or 1.5\n"},
        {"hours as a word",
         {},
         {"--rollout-hours", "day"},
         "make_release: refused --rollout-hours day: give the hours as a number from 0 up, such as 24 or 1.5\n"},
        {"a start in another zone",
         {},
         {"--rollout-hours", "2", "--rollout-start", "2027-01-02T16:00:00+09:00"},
         "make_release: refused --rollout-start 2027-01-02T16:00:00+09:00: give an RFC 3339 time in UTC, such as "
         "2027-01-02T16:00:00Z\n"},
        {"a start on no day",
         {},
         {"--rollout-hours", "2", "--rollout-start", "2027-02-30T16:00:00Z"},
         "make_release: refused --rollout-start 2027-02-30T16:00:00Z: give an RFC 3339 time in UTC, such as "
         "2027-01-02T16:00:00Z\n"},
        {"a start without hours",
         {},
         {"--rollout-start", "2027-01-02T16:00:00Z"},
         "make_release: --rollout-start needs --rollout-hours\n"},
        {"a note too long", {{"en.txt", longest + "b"}}, {}, "en.txt: it is 2001 characters long, more than the 2000"},
        {"a misspelt locale", {{"zh_TW.txt", "修正"}}, {}, "zh_TW.txt: not a notes file; the files are named ko.txt"},
        {"a control character", {{"ko.txt", "고침\x1b[31m"}}, {}, "ko.txt: it holds the control character U+001B"},
        {"not UTF-8",
         {{"vi.txt",
           "S\xe1"
           "a"}},
         {},
         "vi.txt: it is not UTF-8 text"},
        {"an empty note", {{"ja.txt", "\n"}}, {}, "ja.txt: it is empty"},
        {"no notes at all", {}, {"--notes", "{notes}"}, "no notes file in the folder"},
    };
    for (const auto& c : refused) {
        const fs::path folder = scratch / "refused-notes" / c.name;
        // Created even when the case has no files, because the last row passes an empty folder as
        // --notes.
        fs::create_directories(folder);
        for (const auto& [name, text] : c.files) write_file(folder / name, text);
        std::vector<std::string> args = c.args;
        // Cases with files get the option added here. A case without files gives "{notes}" itself
        // when it wants the folder, and the loop below puts the path in.
        if (!c.files.empty()) args.insert(args.end(), {"--notes", folder.string()});
        for (auto& a : args)
            if (a == "{notes}") a = folder.string();
        // Earlier releases left files in the site. It has to be empty before the run, or the check
        // for published files would find those.
        fs::remove_all(site);
        std::tie(rc, errors) = release(args);
        EXPECT_EQ(rc, 1) << c.name;
        if (c.said.starts_with("make_release: "))
            EXPECT_EQ(errors, c.said) << c.name;
        else
            EXPECT_NE(errors.find(c.said), std::string::npos) << c.name << "\n" << errors;
        EXPECT_EQ(files_under(site), std::vector<fs::path>{}) << c.name;
    }
    // A note of exactly 2,000 characters goes out.
    fs::remove_all(site);
    write_file(scratch / "longest" / "th.txt", longest);
    std::tie(rc, errors) = release({"--notes", (scratch / "longest").string()});
    ASSERT_EQ(rc, 0) << errors;
    EXPECT_EQ(published().notes, (std::map<std::string, std::string>{{"th", longest}}));
}

// The tool reads the key where the build keeps it: this test program is built with the update
// code, and so with the configured key in its section.
TEST(ReleaseChecks, ReadTheUpdateKeyFromTheSectionTheBuildKeepsItIn) {
    ScratchDir scratch;
    // Names the process by its number and not as /proc/self, which inside the command would be the
    // Python process. In the inner shell $0 is the script and $1 the file that takes its output.
    const auto [rc, errors] =
        run_capturing_errors({"bash", "-c", "exec python3 \"$0\" /proc/" + std::to_string(::getpid()) + "/exe >\"$1\"",
                              TARNIK_SOURCE_DIR "/tools/release/update_key.py", (scratch / "said").string()},
                             scratch / "errors");
    ASSERT_EQ(rc, 0) << errors;
    const std::string compiled(compiled_update_public_key());
    // The key read through the section must be the same text as the constant in the code; the
    // tool's output is then compared with it.
    EXPECT_EQ(compiled, kUpdatePublicKey);
    // The tool prints the format and the key on one line, with "-" for an empty key, so the test
    // holds for a build configured without one too.
    EXPECT_EQ(read_file(scratch / "said"), "elf " + (compiled.empty() ? std::string("-") : compiled) + "\n");
}

std::string plain_version_refusal(const std::string& version) {
    // The example in the text follows from how version_gt counts: "beta" is a piece that is no
    // number and counts as 0, so 0.2.0-beta becomes 0, 2, 0, 0 and equals 0.2.0.
    return "refused version " + version +
           ": only plain MAJOR.MINOR.PATCH versions are published (digits, no leading zeros, no \"v\", no pre-release "
           "or "
           "build suffix). The launcher compares versions number by number and would not order any other form as it "
           "reads (it counts 0.2.0-beta as 0.2.0.0, so 0.2.0 would not count as newer than 0.2.0-beta), so "
           "pre-releases "
           "are not published on this channel; nothing was published";
}

// A bundle goes out as the version it was built as, which is the version it reports once installed:
// the one its launcher's mark names, which --version and a Mac bundle's Info.plist must repeat.
// Only plain MAJOR.MINOR.PATCH versions go out, since the launcher orders no other form as it reads.
TEST(ReleaseChecks, PublishOnlyThePlainVersionTheBundleWasBuiltAs) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    MachOFixtures macho(scratch / "macho", key.public_b64);
    macho.executable(scratch / "macho" / "tarnik-launcher");
    const std::string mac_launcher = read_file(scratch / "macho" / "tarnik-launcher");
    // Used in the row with broken marks. There the first prefix is followed by a version ending in
    // \x01, the second by nothing but the NUL, and the third by a version that runs into the next
    // prefix. The last one alone has a version closed by a NUL, so 0.1.112 is the mark that
    // counts.
    const std::string nul(1, '\0');
    const std::string no_mark_said =
        "refused {bundle}: its launcher ({bundle}/Contents/MacOS/tarnik-launcher) carries no version mark "
        "(TARNIK-VERSION:), so the version it was built as cannot be told; build it again from these sources; nothing "
        "was published";
    const struct {
        const char* name;
        // For an ELF bundle this text becomes the content between the header and the key section,
        // so the tool has to find the mark by searching the file.
        std::string launcher;  // after the ELF magic; a Mac bundle's is the Mach-O launcher built as 0.1.112
        std::vector<std::string> args;
        // Shows that the build folder's cache has no say: it neither overrides a mark nor makes up
        // for a missing one.
        std::string cache_version;  // a CMakeCache.txt beside the bundle names this version, when given
        bool mac = false;
        std::optional<std::string> plist_version = std::nullopt;  // a Mac bundle's CFBundleShortVersionString
        // Doubles as the switch between the two outcomes, so a published row needs no `said` and a
        // refused one leaves this null.
        const char* published = nullptr;  // the version published; nullptr: refused, saying `said`
        std::string said = {};
    } cases[] = {
        {"the mark names the version", "launcher" + version_mark("0.1.112"), {}, "", false, {}, "0.1.112"},
        {"--version repeats the mark", version_mark("0.1.112"), {"--version", "0.1.112"}, "", false, {}, "0.1.112"},
        {"the mark, not a CMakeCache.txt naming another version",
         version_mark("0.1.112"),
         {},
         "0.1.113",
         false,
         {},
         "0.1.112"},
        {"the same mark twice, as a universal executable holds it",
         version_mark("0.1.112") + "x86_64 slice" + version_mark("0.1.112"),
         {},
         "",
         false,
         {},
         "0.1.112"},
        {"the prefix without a NUL-ended version after it is no mark",
         "TARNIK-VERSION:0.1.113\x01"
         "TARNIK-VERSION:" +
             nul + "TARNIK-VERSION:0.1.113" + version_mark("0.1.112"),
         {},
         "",
         false,
         {},
         "0.1.112"},
        {"--version other than the mark",
         version_mark("0.1.112"),
         {"--version", "0.1.113"},
         "",
         false,
         {},
         nullptr,
         "refused --version 0.1.113: {bundle} was built as 0.1.112 (the version mark in its launcher), which is the "
         "version it reports once installed; nothing was published"},
        {"--version older than the mark",
         version_mark("0.1.112"),
         {"--version", "0.1.111"},
         "",
         false,
         {},
         nullptr,
         "refused --version 0.1.111: {bundle} was built as 0.1.112 (the version mark in its launcher), which is the "
         "version it reports once installed; nothing was published"},
        {"no mark, though --version is given",
         "launcher 0.1.112",
         {"--version", "0.1.112"},
         "",
         false,
         {},
         nullptr,
         no_mark_said},
        {"no mark, though a CMakeCache.txt names a version",
         "launcher 0.1.112",
         {},
         "0.1.112",
         false,
         {},
         nullptr,
         no_mark_said},
        {"marks of two versions",
         version_mark("0.1.111") + version_mark("0.1.112"),
         {},
         "",
         false,
         {},
         nullptr,
         "refused {bundle}: its launcher ({bundle}/Contents/MacOS/tarnik-launcher) carries several version marks "
         "(0.1.111 0.1.112); nothing was published"},
        {"a pre-release",
         version_mark("0.2.0-beta"),
         {"--version", "0.2.0-beta"},
         "",
         false,
         {},
         nullptr,
         plain_version_refusal("0.2.0-beta")},
        {"a pre-release the mark names",
         version_mark("0.2.0-beta"),
         {},
         "",
         false,
         {},
         nullptr,
         plain_version_refusal("0.2.0-beta")},
        {"a leading v",
         version_mark("0.1.112"),
         {"--version", "v0.1.112"},
         "",
         false,
         {},
         nullptr,
         plain_version_refusal("v0.1.112")},
        {"a build suffix",
         version_mark("0.1.112+build"),
         {"--version", "0.1.112+build"},
         "",
         false,
         {},
         nullptr,
         plain_version_refusal("0.1.112+build")},
        {"a leading zero",
         version_mark("01.2.3"),
         {"--version", "01.2.3"},
         "",
         false,
         {},
         nullptr,
         plain_version_refusal("01.2.3")},
        {"a Mac bundle whose Info.plist agrees", "", {}, "", true, "0.1.112", "0.1.112"},
        {"a Mac bundle whose Info.plist gives no short version",
         "",
         {"--version", "0.1.112"},
         "",
         true,
         std::nullopt,
         "0.1.112"},
        {"a Mac bundle whose Info.plist names another version",
         "",
         {},
         "",
         true,
         "0.1.111",
         nullptr,
         "refused {bundle}: its Info.plist gives CFBundleShortVersionString 0.1.111, but its launcher was built as "
         "0.1.112; nothing was published"},
    };
    for (const auto& c : cases) {
        const fs::path root = scratch / "cases" / c.name;
        const fs::path bundle = root / "build" / "TARNIK.app";
        write_file(bundle / "Contents/MacOS/tarnik-launcher",
                   c.mac ? mac_launcher : elf_with_key(c.launcher, key.public_b64));
        // An absent `plist_version` removes the entry from the plist altogether, which the tool
        // accepts; an entry that is present has to agree with the mark.
        if (c.mac) write_info_plist(bundle, c.plist_version);
        // Placed in the folder that contains the bundle, where a CMake build would leave its
        // cache.
        if (!c.cache_version.empty())
            write_file(root / "build" / "CMakeCache.txt", "TARNIK_VERSION:STRING=" + c.cache_version + "\n");
        pad_bundle(bundle);
        const fs::path site = root / "site";
        std::vector<std::string> args = {"bash",       TARNIK_SOURCE_DIR "/tools/release/make_release.sh",
                                         "--bundle",   bundle.string(),
                                         "--key",      key.secret.string(),
                                         "--base-url", "https://updates.example/launcher/",
                                         "--out",      site.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Called after the launcher has been written, whose first bytes decide whether --ad-hoc is
        // added.
        const auto [rc, errors] = run_capturing_errors(ad_hoc_if_mac(args, bundle), root / "errors");
        if (c.published == nullptr) {
            expect_refused(rc, errors, c.said, bundle, site, c.name);
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name << "\n" << errors;
        // The platform shows in the archive's name: a Linux archive has "-linux" after the
        // version, a Mac one has nothing there.
        const std::string archive = "TARNIK-" + std::string(c.published) + (c.mac ? "" : "-linux") + ".tar.gz";
        EXPECT_EQ(Json::parse(read_file(site / "launcher" / "portable-latest.json")).at("version"), c.published)
            << c.name;
        // The version has to be the same in the manifest, in the archive's name and in the signed
        // comment.
        EXPECT_EQ(trusted_comment(read_file(site / "launcher" / (archive + ".minisig"))),
                  "trusted comment: version:" + std::string(c.published) + " file:" + archive)
            << c.name;
    }
}

// One run of the release tool and the size of the archive it made: the published file's, or the
// one its refusal names.
struct SizedRelease {
    int rc;
    std::string errors;
    // Known for a refused release too, where no archive is left to measure and the message is the
    // only source.
    std::uintmax_t size;
};

// Publishes `bundle` with more or less incompressible padding in it until its archive comes out
// exactly `target` bytes. gzip's output is a few bytes off the sum of what goes in, and skips some
// sizes, so the padding is found by trying: first by the difference, then through the paddings
// around the estimate, then with other noise. GNU tar takes options from TAR_OPTIONS as well: with
// the files' times fixed, the archive's size depends on its content alone, the same at every run.
SizedRelease release_with_archive_of(std::uintmax_t target, const fs::path& bundle, const fs::path& archive,
                                     std::vector<std::string> release) {
    // Takes the number out of a refusal such as "…: it is 99999 bytes, under the 100000 bytes…".
    // Compiled once and kept, since the search may run the tool many times.
    static const std::regex size_said(": it is ([0-9]+) bytes, under the ");
    // The fixed time matters because the padding file is written anew at each attempt. Its
    // changing time would alter the compressed headers, and with them the size.
    release.insert(release.begin(), {"env", "TAR_OPTIONS=--mtime=@1700000000"});
    // The archive lies at site/launcher/NAME, so two steps up lead to the site.
    const fs::path site = archive.parent_path().parent_path();
    const long long wanted = static_cast<long long>(target);
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        // Longer than the target, so there is noise left when an estimate has to grow. A longer
        // padding starts with the same bytes as a shorter one, so sizes change smoothly from one
        // attempt to the next.
        const std::string noise = testing::random_bytes(target + 20'000, seed);
        // The first guess leaves 20,000 bytes for the rest of the bundle: for a target of 99,999
        // it tries a padding of 79,999.
        long long estimate = wanted - 20'000;
        // `near` is -1 while the estimate is still being corrected by the difference. From 0 on it
        // counts the steps tried around an estimate that is no longer changed.
        for (int attempt = 0, near = -1; attempt < 10; ++attempt) {
            long long padding = estimate;
            // Odd steps go up and even ones down: near 1 gives +1, 2 gives -1, 3 gives +2 and 4
            // gives -2.
            if (near >= 0) padding += (near % 2 == 1) ? (near + 1) / 2 : -(near / 2);  // 0, 1, -1, 2, -2, …
            write_file(bundle / "Contents/Resources/padding.bin", std::string_view(noise).substr(0, padding));
            // The previous attempt may have been published. Starting with an empty site keeps each
            // run a first release, with no earlier archive to take into account.
            fs::remove_all(site);
            auto [rc, errors] = run_capturing_errors(release, bundle.parent_path() / "errors");
            std::smatch said;
            std::uintmax_t size = 0;
            // An archive at or above the floor is published and can be measured. One below it is
            // refused, and its size is read from the message. A refusal for another reason would
            // make the search pointless, so it ends with an exception.
            if (rc == 0)
                size = fs::file_size(archive);
            else if (std::regex_search(errors, said, size_said))
                size = std::stoull(said[1].str());
            else
                throw std::runtime_error("the release tool refused the bundle for another reason than its size: " +
                                         errors);
            if (size == target) return {rc, errors, size};
            if (near >= 0) {
                ++near;
            } else {
                // Suppose the target is 100,000 and a padding of 80,000 gives 91,000: the next
                // padding is 89,000. If that gives 99,998, it is within 4 bytes, so the estimate
                // becomes 89,002 and the attempts after it use 89,002, 89,003, 89,001 and so on.
                if (std::llabs(wanted - static_cast<long long>(size)) <= 4) near = 0;
                estimate += wanted - static_cast<long long>(size);
            }
        }
    }
    // Reached after 8 seeds with 10 attempts each. Throwing keeps a caller from judging the tool
    // by an archive of the wrong size.
    throw std::runtime_error("no padding made an archive of " + std::to_string(target) + " bytes");
}

// The launcher takes a download smaller than its platform's floor for an error page and refuses it,
// so the tool publishes no archive under that floor, saying both sizes; one at the floor goes out.
TEST(ReleaseChecks, RefuseAnArchiveUnderItsPlatformsSizeFloorAndPublishOneAtIt) {
    ScratchDir scratch;
    const auto key = testing::MinisignKey::make(scratch / "keys", "minisign");
    MachOFixtures macho(scratch / "macho", key.public_b64);
    const struct {
        const char* name;
        bool mac;
        // Taken from the constants the launcher itself uses, while the texts spell the numbers
        // out. A floor changed in the launcher but not in the release tool makes the rows fail.
        std::uintmax_t size;
        const char* said;  // nullptr: published
    } cases[] = {
        {"Linux, a byte under the floor", false, kMinLinuxArchiveSize - 1,
         "refused TARNIK-0.1.112-linux.tar.gz: it is 99999 bytes, under the 100000 bytes a linux launcher accepts "
         "(anything smaller is taken for an error page or a cut-off download); nothing was published"},
        {"Linux, at the floor", false, kMinLinuxArchiveSize, nullptr},
        {"macOS, a byte under the floor", true, kMinMacArchiveSize - 1,
         "refused TARNIK-0.1.112.tar.gz: it is 999999 bytes, under the 1000000 bytes a mac launcher accepts "
         "(anything smaller is taken for an error page or a cut-off download); nothing was published"},
        {"macOS, at the floor", true, kMinMacArchiveSize, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path root = scratch / "cases" / c.name;
        const fs::path bundle = root / "build" / "TARNIK.app";
        if (c.mac) {
            write_info_plist(bundle);
            macho.executable(bundle / "Contents/MacOS/tarnik-launcher");
        } else {
            write_file(bundle / "Contents/MacOS/tarnik-launcher",
                       elf_with_key("launcher" + version_mark("0.1.112"), key.public_b64));
        }
        // Has to be the name the tool gives the archive, since a published size is measured at
        // this path.
        const std::string archive_name = c.mac ? "TARNIK-0.1.112.tar.gz" : "TARNIK-0.1.112-linux.tar.gz";
        const fs::path site = root / "site";
        // The result is the run whose archive had exactly the wanted size. The padding is added in
        // there, which is why this loop does not call pad_bundle.
        const auto run = release_with_archive_of(
            c.size, bundle, site / "launcher" / archive_name,
            ad_hoc_if_mac(
                {"bash", TARNIK_SOURCE_DIR "/tools/release/make_release.sh", "--bundle", bundle.string(), "--key",
                 key.secret.string(), "--base-url", "https://updates.example/launcher/", "--out", site.string()},
                bundle));
        if (c.said != nullptr) {
            EXPECT_EQ(run.rc, 1) << c.name;
            // The ad hoc warning has already been taken out of the macOS messages, so both
            // platforms are compared with the plain refusal.
            EXPECT_EQ(run.errors, "make_release: " + std::string(c.said) + "\n") << c.name;
            EXPECT_EQ(files_under(site), std::vector<fs::path>{}) << c.name;
            continue;
        }
        ASSERT_EQ(run.rc, 0) << c.name << "\n" << run.errors;
        const Json manifest = Json::parse(read_file(site / "launcher" / "portable-latest.json"));
        EXPECT_EQ(manifest.at(c.mac ? "mac" : "linux"), "https://updates.example/launcher/" + archive_name) << c.name;
        // At the floor the release is complete: the manifest names the archive and the digest of
        // the very file that was measured.
        EXPECT_EQ(manifest.at(c.mac ? "macSha256" : "linuxSha256"),
                  sha256_hex(read_file(site / "launcher" / archive_name)))
            << c.name;
    }
}
#endif

}  // namespace
}  // namespace tarnik
