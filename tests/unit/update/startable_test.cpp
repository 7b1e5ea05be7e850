/*
 * Checks whether a downloaded application bundle could start on the machine it is for, using small
 * files the tests make themselves. The first tests run on every platform and feed plain strings to
 * the readers for Mach-O headers, macOS version numbers and property lists. After them the
 * preprocessor picks one of two halves. On Apple systems, bundles with fabricated headers go
 * through the whole bundle check. Elsewhere the system's C compiler builds real ELF programs and
 * libraries, a library or loader is then removed, swapped or misnamed, and the check must return
 * the exact refusal text. Fixtures live in scratch folders, and a library has to exist while a
 * program is linked against it, so its removal comes after the link.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "update/startable.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// ---- Mach-O headers ----

std::string u32(std::uint32_t v, bool big) {
    // Byte k of the value, counted from the least significant, goes to index k in little-endian
    // order and to index 3 - k in big-endian order. 0x0100000c becomes 0c 00 00 01 when `big` is
    // false and 01 00 00 0c when it is true. The result does not depend on the byte order of the
    // machine running the test.
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[big ? 3 - k : k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

// Built from two u32 halves, so the order of the halves has to follow the byte order too: the high
// half comes first in big-endian. 0x4000 in big-endian is four zero bytes followed by 00 00 40 00.
std::string u64(std::uint64_t v, bool big) {
    const std::string hi = u32(static_cast<std::uint32_t>(v >> 32), big), lo = u32(static_cast<std::uint32_t>(v), big);
    return big ? hi + lo : lo + hi;
}

// The 64-bit types are the 32-bit family number with the 0x01000000 flag added: kArm64 is kArm
// (12) with that flag. A reader that dropped the flag would take 32-bit ARM for arm64, which the
// "thin 32-bit ARM" case rules out.
constexpr std::uint32_t kArm64 = 0x0100000c, kX86_64 = 0x01000007, kArm = 12;
// kPtrAuthAbi is a flag in the top bit of the subtype and not part of its number. The cases use
// arm64e both with it (0x80000002) and without it (2), so a reader has to recognise the subtype
// either way.
constexpr std::uint32_t kSubAll = 0, kSubArm64e = 2, kPtrAuthAbi = 0x80000000;

// One row of a universal file's table, reduced to the two fields that decide the answer; fat()
// makes up the offset, size and alignment.
struct Arch {
    std::uint32_t cputype, cpusubtype;
};

// A thin Mach-O header (mach_header_64, 32 bytes) as the processor's own byte order writes it.
std::string thin(std::uint32_t cputype, std::uint32_t cpusubtype, bool swapped = false) {
    // Both strings are the 64-bit magic 0xfeedfacf. Arm64 and x86_64 are little-endian, so their
    // own files begin with cf fa ed fe; `swapped` writes the magic and the fields after it the
    // other way round.
    const std::string magic = swapped ? std::string("\xfe\xed\xfa\xcf", 4) : std::string("\xcf\xfa\xed\xfe", 4);
    // The 2 is the file type of an executable. Magic, two processor fields and file type take 16
    // bytes, and the 16 zero bytes stand for the remaining four fields, which makes 32. There are
    // no load commands, so this is enough for a header check but could never run.
    return magic + u32(cputype, swapped) + u32(cpusubtype, swapped) + u32(2, swapped) + std::string(16, '\0');
}

// A universal header and its table; `count` claims another number of entries when given.
std::string fat(bool big, bool wide, const std::vector<Arch>& archs, std::optional<std::uint32_t> count = {}) {
    // The last byte of the magic tells the two table layouts apart: bf has 64-bit offsets and
    // sizes, be has 32-bit ones.
    const std::uint32_t magic = wide ? 0xcafebabf : 0xcafebabe;
    // `count` changes just the number in the header, never the entries written. With one Arch and
    // a count of 2, the narrow form holds 8 + 20 = 28 bytes while claiming a table that ends at
    // 48.
    std::string s = u32(magic, big) + u32(count.value_or(static_cast<std::uint32_t>(archs.size())), big);
    // The offsets point at slices that are never appended, so a positive answer has to come from
    // the table alone.
    std::uint64_t offset = 0x4000;
    for (const auto& a : archs) {
        s += u32(a.cputype, big) + u32(a.cpusubtype, big);
        // An entry is 20 bytes in the narrow form (five 32-bit fields) and 32 in the wide one (two
        // 32-bit, two 64-bit, then the alignment and a reserved word). The alignment is a power of
        // two: 14 means 2^14 = 0x4000, which is why the offsets advance in steps of 0x4000.
        s += wide ? u64(offset, big) + u64(0x1000, big) + u32(14, big) + u32(0, big)
                  : u32(static_cast<std::uint32_t>(offset), big) + u32(0x1000, big) + u32(14, big);
        offset += 0x4000;
    }
    return s;
}

// The positive cases cover a thin file and the four universal layouts (either byte order, either
// width); the others each take away or falsify one thing the answer depends on.
TEST(MachOArm64, TellsFilesAppleSiliconRunsFromAllOthers) {
    struct Case {
        const char* name;
        std::string bytes;
        bool arm64;
    };
    // Literals holding zero bytes carry an explicit length, since a std::string made from a bare
    // literal stops at the first zero. "\x7f" is split from "ELF" because E would be read as
    // another hex digit. 0x0c000001 is kArm64 with its bytes reversed, so a reader using the wrong
    // order would find arm64 there. The Java file's 0x34 sits where the count would be: 52 entries
    // would need 8 + 52 * 20 = 1048 bytes, and the string has 208.
    const std::vector<Case> cases = {
        {"thin arm64", thin(kArm64, kSubAll), true},
        {"thin arm64 v8", thin(kArm64, 1), true},
        {"thin x86_64", thin(kX86_64, 3), false},
        {"thin arm64e only (no third-party code runs as arm64e)", thin(kArm64, kPtrAuthAbi | kSubArm64e), false},
        {"thin arm64 in the other byte order (the kernel refuses it)", thin(kArm64, kSubAll, true), false},
        {"thin 32-bit ARM", std::string("\xce\xfa\xed\xfe", 4) + u32(kArm, false) + std::string(20, '\0'), false},
        {"thin arm64 header cut short", thin(kArm64, kSubAll).substr(0, 16), false},
        {"fat, big-endian, x86_64 and arm64", fat(true, false, {{kX86_64, 3}, {kArm64, kSubAll}}), true},
        {"fat, big-endian, x86_64 only", fat(true, false, {{kX86_64, 3}}), false},
        {"fat, little-endian, arm64", fat(false, false, {{kArm64, kSubAll}}), true},
        {"fat, little-endian, x86_64 only", fat(false, false, {{kX86_64, 3}}), false},
        {"fat64, big-endian, x86_64 and arm64", fat(true, true, {{kX86_64, 3}, {kArm64, kSubAll}}), true},
        {"fat64, big-endian, x86_64 only", fat(true, true, {{kX86_64, 3}}), false},
        {"fat64, little-endian, arm64", fat(false, true, {{kArm64, kSubAll}}), true},
        {"fat64, little-endian, x86_64 only", fat(false, true, {{kX86_64, 3}}), false},
        {"fat read in the wrong byte order would find arm64", fat(true, false, {{0x0c000001, 0}}), false},
        {"fat with arm64e only", fat(true, false, {{kX86_64, 3}, {kArm64, kSubArm64e}}), false},
        {"fat with no entries", fat(true, false, {}), false},
        {"fat claiming more entries than it holds, arm64 among them", fat(true, false, {{kArm64, 0}}, 2), false},
        {"fat64 claiming more entries than it holds", fat(true, true, {{kArm64, 0}}, 2), false},
        {"fat claiming 2^32-1 entries", fat(true, false, {{kArm64, 0}}, 0xffffffff), false},
        {"fat header cut inside its count", std::string("\xca\xfe\xba\xbe\x00\x00", 6), false},
        {"a Java class file (same magic, a version where the count is)",
         std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8) + std::string(200, '\x07'), false},
        {"an ELF file",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(64, '\0'),
         false},
        {"garbage", testing::random_bytes(4096, 11), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(macho_has_arm64(c.bytes), c.arm64) << c.name;

    // Every cut of a universal table is refused until the whole table is there.
    const std::string both = fat(true, true, {{kX86_64, 3}, {kArm64, kSubAll}});
    // The wide table with two entries is 8 + 2 * 32 = 72 bytes. The arm64 type is already readable
    // from 44 bytes on, yet cuts up to 71 bytes must still be refused: finding a match early is no
    // excuse for accepting an incomplete table.
    for (std::size_t n = 0; n < both.size(); ++n) EXPECT_FALSE(macho_has_arm64(both.substr(0, n))) << n << " bytes";
    // Bytes after the table must not matter, since a real universal file goes on with its slices.
    EXPECT_TRUE(macho_has_arm64(both + testing::random_bytes(100)));
}

// Positions one version lacks count as zero, so "14" and "14.0.0" fit each other while "14.0.1"
// does not fit "14". Text that is not a plain dotted number gives false on either side: when a
// version cannot be read, the answer is that the bundle does not fit.
TEST(MacosVersionFits, ComparesNumbersPositionByPositionAndRefusesWhatItCannotRead) {
    struct Case {
        const char* minimum;
        const char* running;
        bool fits;
    };
    // Two rows separate numeric from textual order. "9.0" on "10.0" would fail as text because '9'
    // sorts after '1', and "11.10" on "11.9" would pass as text because '1' sorts before '9'.
    // Leading zeros are accepted ("011.0"), while signs, blanks, a trailing newline and empty
    // positions are not.
    const std::vector<Case> cases = {
        {"11.0", "14.2.1", true},    {"14.2.1", "14.2.1", true}, {"14.2", "14.2.1", true},
        {"14.2.2", "14.2.1", false}, {"15.0", "14.7", false},    {"14", "14.0.0", true},
        {"14.0.0", "14", true},      {"14.0.1", "14", false},    {"9.0", "10.0", true},  // as numbers, not as text
        {"11.10", "11.9", false},                                                        // as numbers, not as text
        {"10.15.7", "11.0", true},   {"011.0", "11.0", true},    {"", "14.2.1", false},
        {"11.x", "14.2.1", false},   {"11..0", "14.2.1", false}, {".11", "14.2.1", false},
        {"11.0.", "14.2.1", false},  {" 11.0", "14.2.1", false}, {"11.0\n", "14.2.1", false},
        {"-1", "14.2.1", false},     {"+11", "14.2.1", false},   {"99999999999", "14.2.1", false},
        {"11.0", "", false},         {"11.0", "unknown", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(macos_version_fits(c.minimum, c.running), c.fits)
            << '"' << c.minimum << "\" on \"" << c.running << '"';
}

// The bundle's Info.plist as the build writes it, with macOS 11.0 as its minimum.
std::string built_info_plist() {
    // Reads the template from the source tree, so a change there reaches these tests without a
    // copy to keep in step. TARNIK_SOURCE_DIR has to be a string literal, because it is joined to
    // the path by adjacency.
    std::string plist = read_file(TARNIK_SOURCE_DIR "/config/Info.plist.in");
    // The inner loop searches from the start after each replacement until the placeholder is gone.
    // It ends because neither value contains its own placeholder; a value that did would loop
    // forever.
    for (const auto& [name, value] :
         {std::pair{"@TARNIK_VERSION@", "0.1.112"}, std::pair{"@TARNIK_MACOS_MINIMUM@", "11.0"}})
        for (std::size_t at; (at = plist.find(name)) != std::string::npos;)
            plist.replace(at, std::string(name).size(), value);
    return plist;
}

// Wraps `dict_body` in a complete XML property list, unescaped, so a case can put comments,
// entities or broken elements straight into the top-level dictionary.
std::string plist_of(const std::string& dict_body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dict_body + "\n</dict>\n</plist>\n";
}

// The reader has to tell "absent or unreadable" (nullopt) from "present but empty" (an empty
// string), and must follow the document's structure: text that looks like the key counts neither
// in a comment, nor in a nested dictionary, nor as another key's value.
TEST(PlistStringValue, ReadsAStringOfTheTopLevelDictionaryOnly) {
    const std::string key = "LSMinimumSystemVersion";
    struct Case {
        const char* name;
        std::string plist;
        std::optional<std::string> value;
    };
    // The numeric entities are plain characters: &#49; is '1', &#x32; is '2' and &#77; is 'M', so
    // the key with an entity in it still has to match. An entity outside the predefined ones makes
    // the value unreadable instead of being passed through, and a document type with its own
    // declarations is refused even though it defines the entity used. The binary form gives
    // nullopt here; the macOS bundle test covers how a bundle with such a file is handled.
    const std::vector<Case> cases = {
        {"the build's own Info.plist", built_info_plist(), "11.0"},
        {"a missing key", plist_of("<key>CFBundleName</key><string>TARNIK</string>"), std::nullopt},
        {"entities decoded",
         plist_of("<key>LSMinimumSystemVersion</key><string>&lt;1&amp;2&gt; &quot;&apos;&#49;&#x32;</string>"),
         "<1&2> \"'12"},
        {"an entity in the key", plist_of("<key>LS&#77;inimumSystemVersion</key><string>12.0</string>"), "12.0"},
        {"white space and a comment between key and value",
         plist_of("<key>LSMinimumSystemVersion</key>\n\t \r\n<!-- the floor -->\n  <string>13.1</string>"), "13.1"},
        {"an empty string element", plist_of("<key>LSMinimumSystemVersion</key><string/>"), ""},
        {"another key first",
         plist_of(
             "<key>A</key><array><string>x</string></array><key>LSMinimumSystemVersion</key><string>12.3</string>"),
         "12.3"},
        {"a value of another type", plist_of("<key>LSMinimumSystemVersion</key><integer>11</integer>"), std::nullopt},
        {"a boolean value", plist_of("<key>LSMinimumSystemVersion</key><true/>"), std::nullopt},
        {"the key only in a nested dictionary",
         plist_of("<key>LSMinimumSystemVersionByArchitecture</key><dict><key>LSMinimumSystemVersion</key><string>10.0</"
                  "string></dict>"),
         std::nullopt},
        {"the key's name as another key's value, followed by a string",
         plist_of("<key>Note</key><string>LSMinimumSystemVersion</string><key>Other</key><string>10.0</string>"),
         std::nullopt},
        {"the key inside a comment", plist_of("<!-- <key>LSMinimumSystemVersion</key><string>10.0</string> -->"),
         std::nullopt},
        {"a key followed by another key",
         plist_of("<key>LSMinimumSystemVersion</key><key>X</key><string>10.0</string>"), std::nullopt},
        {"an unknown entity", plist_of("<key>LSMinimumSystemVersion</key><string>&nbsp;11.0</string>"), std::nullopt},
        {"a document type with its own declarations",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY v \"9.0\">]><plist><dict><key>LSMinimumSystemVersion</key>"
         "<string>&v;</string></dict></plist>",
         std::nullopt},
        {"an unterminated value", plist_of("<key>LSMinimumSystemVersion</key><string>11.0").substr(0, 250),
         std::nullopt},
        {"a binary property list", std::string("bplist00\xd1\x01\x02_\x10\x16LSMinimumSystemVersionT11.0\x08\x0b", 43),
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(plist_string_value(c.plist, key), c.value) << c.name;
    // Ties the template to the launcher name that the bundle cases below give their files.
    EXPECT_EQ(plist_string_value(built_info_plist(), "CFBundleExecutable"), "tarnik-launcher");
    // A cut file gives the value only once the whole value element is in it.
    const std::string whole = built_info_plist();
    // 21 is the length of "<string>11.0</string>", so value_end is the length of the shortest
    // prefix that contains the closing tag.
    const std::size_t value_end = whole.find("<string>11.0</string>") + 21;
    // A prefix ending in "<string>11.0" must give nothing, as more digits could follow. From
    // value_end on the value is returned although the dictionary is never closed, so the reader
    // does not require the rest of the document to be complete.
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_EQ(plist_string_value(whole.substr(0, n), key),
                  n >= value_end ? std::optional<std::string>("11.0") : std::nullopt)
            << n << " bytes";
}

#if defined(__APPLE__)

// Launcher and engine are bare headers from thin() and fat(), so nothing in these bundles is ever
// started; the check has to decide from the file contents and Info.plist.
TEST(BundleStartsHere, OnMacosNeedsArm64ExecutablesAndAMinimumNoNewerThanThisMacos) {
    ScratchDir scratch;
    struct Case {
        const char* name;
        std::optional<std::string> info_plist;  // nothing: the bundle has none
        std::string launcher, engine;
        std::string refused_with;  // the start of the refusal; empty when the bundle passes
    };
    // The engine of the passing bundle is a universal file and its launcher a thin one, so both
    // forms are accepted within one bundle.
    const std::string arm64 = thin(kArm64, kSubAll), fat_both = fat(true, false, {{kX86_64, 3}, {kArm64, kSubAll}});
    const std::string x86 = thin(kX86_64, 3);
    std::string newer = built_info_plist();
    // The 21 characters replaced are the whole value element. 99.0 stands for a macOS newer than
    // the one running the test; "eleven" below is well-formed XML whose value is not a version.
    newer.replace(newer.find("<string>11.0</string>"), 21, "<string>99.0</string>");
    std::string unreadable = built_info_plist();
    unreadable.replace(unreadable.find("<string>11.0</string>"), 21, "<string>eleven</string>");
    // A property list that declares no minimum passes, but a bundle with no property list at all
    // is refused, with "알 수 없음" (unknown) as the version needed. The expected texts stop right
    // after "현재 " (current) because the running version follows there and differs between
    // machines; this is why they are compared as prefixes.
    const std::vector<Case> cases = {
        {"the build's bundle", built_info_plist(), arm64, fat_both, ""},
        {"no minimum declared", plist_of("<key>CFBundleName</key><string>TARNIK</string>"), arm64, arm64, ""},
        {"a minimum newer than this macOS", newer, arm64, arm64, std::string(kNeedsNewerMacos) + " (필요 99.0, 현재 "},
        {"an unreadable minimum", unreadable, arm64, arm64, std::string(kNeedsNewerMacos) + " (필요 eleven, 현재 "},
        {"no Info.plist", std::nullopt, arm64, arm64, std::string(kNeedsNewerMacos) + " (필요 알 수 없음, 현재 "},
        {"a launcher for Intel only", built_info_plist(), x86, arm64, std::string(kNoArm64)},
        {"an engine for Intel only", built_info_plist(), arm64, x86, std::string(kNoArm64)},
    };
    int k = 0;
    for (const auto& c : cases) {
        // A folder per case keeps one case's files out of the next, which matters most for the
        // case that writes no Info.plist.
        const fs::path bundle = scratch / ("case-" + std::to_string(++k)) / "TARNIK.app";
        if (c.info_plist) write_file(bundle / "Contents/Info.plist", *c.info_plist);
        write_file(bundle / "Contents/MacOS/tarnik-launcher", c.launcher);
        // The engine's name is not passed to the check, which looks for this file by itself; the
        // launcher's name is the second argument.
        write_file(bundle / "Contents/MacOS/halvorin-desk", c.engine);
        const Status got = check_bundle_starts_here(bundle, "tarnik-launcher");
        if (c.refused_with.empty())
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        else
            EXPECT_TRUE(!got && got.error().text.starts_with(c.refused_with))
                << c.name << ": " << (got ? "passed" : got.error());
    }
    // The running executable's own name is the one looked for.
    const fs::path renamed = scratch / "renamed/TARNIK.app";
    write_file(renamed / "Contents/Info.plist", built_info_plist());
    // The file with the usual name is for Intel and would cause a refusal if it were examined. The
    // pass below therefore shows that the name given as argument wins, even over
    // CFBundleExecutable, which still says tarnik-launcher.
    write_file(renamed / "Contents/MacOS/tarnik-launcher", x86);
    write_file(renamed / "Contents/MacOS/tarnik-launcher-2", arm64);
    write_file(renamed / "Contents/MacOS/halvorin-desk", arm64);
    EXPECT_TRUE(check_bundle_starts_here(renamed, "tarnik-launcher-2"));
    // Info.plist in binary form is read as well.
    ASSERT_EQ(testing::run({"plutil", "-convert", "binary1", (renamed / "Contents/Info.plist").string()}), 0);
    // Without this the next check could pass on a file that was still XML and prove nothing about
    // the binary form.
    ASSERT_TRUE(read_file(renamed / "Contents/Info.plist").starts_with("bplist"));
    EXPECT_TRUE(check_bundle_starts_here(renamed, "tarnik-launcher-2"));
    // The second conversion carries a minimum of 99.0 and must be refused. The pass above would
    // not be enough on its own, since a bundle whose minimum is simply not found passes as well.
    write_file(renamed / "Contents/Info.plist", newer);
    ASSERT_EQ(testing::run({"plutil", "-convert", "binary1", (renamed / "Contents/Info.plist").string()}), 0);
    EXPECT_FALSE(check_bundle_starts_here(renamed, "tarnik-launcher-2"));
}

#else

// ---- ELF files built here ----

// A program's exit code and what it wrote to standard error.
std::pair<int, std::string> run_capturing_errors(const std::vector<std::string>& args, const fs::path& errors) {
    // With `bash -c`, the first argument after the script becomes $0 and the rest become "$@". The
    // error file travels as $0, so no path is pasted into the script and blanks or dollar signs in
    // arguments stay as they are. `exec` replaces the shell with the program, so the exit code is
    // the program's own.
    std::vector<std::string> all = {"bash", "-c", "exec \"$@\" 2>\"$0\"", errors.string()};
    all.insert(all.end(), args.begin(), args.end());
    const int rc = testing::run(all);
    return {rc, fs::exists(errors) ? read_file(errors) : std::string()};
}

// Runs the system's C compiler; false when it fails (the reason goes to the test's log).
bool cc(const fs::path& work, const std::vector<std::string>& args) {
    // The folder has to exist before the run, because the shell opens the error file in it before
    // the compiler starts.
    fs::create_directories(work);
    std::vector<std::string> cmd = {TARNIK_ELF_CC};
    cmd.insert(cmd.end(), args.begin(), args.end());
    const auto [rc, errors] = run_capturing_errors(cmd, work / "cc-errors");
    // ADD_FAILURE records the failure but does not stop anything; the returned false is what lets
    // a caller stop.
    if (rc != 0) ADD_FAILURE() << "the C compiler failed: " << errors;
    return rc == 0;
}

// A program that calls `needs` (functions of libraries it is linked against) and returns 0.
void program(const fs::path& out, const fs::path& work, const std::vector<std::string>& needs,
             const std::vector<std::string>& link_args = {}) {
    // For needs {"a", "b"} main becomes `return 0 + a() - 1 + b() - 1;`, which is 0 because the
    // functions made by library() return 1. The calls also matter to the linker: a library none of
    // whose symbols are used may be left out of the program's list of needed libraries.
    std::string source;
    for (const auto& f : needs) source += "int " + f + "(void);\n";
    source += "int main(void) { return 0";
    for (const auto& f : needs) source += " + " + f + "() - 1";
    source += "; }\n";
    const fs::path c = work / (out.filename().string() + "-main.c");
    write_file(c, source);
    fs::create_directories(out.parent_path());
    // The link arguments follow the source file, since a linker may drop a library named before
    // the object that uses it.
    std::vector<std::string> args = {"-o", out.string(), c.string()};
    args.insert(args.end(), link_args.begin(), link_args.end());
    // ASSERT_TRUE leaves just this helper and not the test that called it, so a test that must not
    // go on with a half-built bundle has to ask for failures itself.
    ASSERT_TRUE(cc(work, args));
}

// A shared library "lib<name>.so" in `dir` whose function `name`() returns 1; `extra` adds
// options (a version script, a library it needs in turn).
void library(const fs::path& dir, const std::string& name, const fs::path& work,
             const std::vector<std::string>& extra = {}, const std::string& calls = "") {
    // With `calls` set, the function returns that other function's result, so the library needs a
    // second one in turn and the value is still 1 when that one also comes from here.
    const fs::path c = work / (name + ".c");
    std::string source;
    if (!calls.empty()) source += "int " + calls + "(void);\n";
    source += "int " + name + "(void) { return " + (calls.empty() ? std::string("1") : calls + "()") + "; }\n";
    write_file(c, source);
    fs::create_directories(dir);
    // The soname is what the linker copies into whatever links against this library. The loader,
    // and so the refusal, then speaks of "lib<name>.so" and not of the path used at link time.
    std::vector<std::string> args = {
        "-shared", "-fPIC", "-Wl,-soname,lib" + name + ".so", "-o", (dir / ("lib" + name + ".so")).string(),
        c.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(cc(work, args));
}

// The loader the system's own programs name: the PT_INTERP of a program the system's compiler
// makes (a 64-bit little-endian ELF file on the systems these tests run on).
std::string system_loader_path() {
    // The probe is linked with no extra options, so the loader path in it is the compiler's own
    // default.
    ScratchDir scratch;
    program(scratch / "probe", scratch.path(), {});
    const std::string bytes = read_file(scratch / "probe");
    // Reads `width` bytes at `at` as a little-endian number, from the highest byte down: 38 00
    // gives 0x38 = 56. A read past the end gives 0 instead of failing.
    const auto number = [&](std::size_t at, std::size_t width) -> std::uint64_t {
        std::uint64_t v = 0;
        if (at + width > bytes.size()) return 0;
        for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    // 64 bytes is the size of the ELF header in a 64-bit file. Byte 4 is the class (2 for 64-bit)
    // and byte 5 the byte order (1 for little-endian); the offsets below hold for that class
    // alone.
    if (bytes.size() < 64 ||
        bytes.compare(0, 4,
                      "\x7f"
                      "ELF") != 0 ||
        bytes[4] != 2 || bytes[5] != 1)
        return {};
    // These are the table's position, the size of an entry and the number of entries. With the
    // usual position 64 and entry size 56, entry 1 starts at 64 + 56 = 120.
    const std::uint64_t phoff = number(0x20, 8), phentsize = number(0x36, 2), phnum = number(0x38, 2);
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::size_t ph = static_cast<std::size_t>(phoff + i * phentsize);
        if (number(ph, 4) != 3) continue;  // PT_INTERP
        // Within a 64-bit program header, the segment's file offset is at byte 8 and its size in
        // the file at byte 32.
        const std::uint64_t offset = number(ph + 8, 8), size = number(ph + 32, 8);
        if (offset + size > bytes.size()) return {};
        std::string path = bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        // The stored path ends with a zero byte that is counted in the segment's size. Left in, it
        // would be part of the std::string and spoil comparisons and joins with other text.
        path.resize(std::strlen(path.c_str()));
        return path;
    }
    return {};
}

// Sets an environment variable for one scope.
class EnvironmentVariable {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change. A variable that was not set leaves old_ empty.
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        // Unset and empty are different states, so a variable that did not exist before is removed
        // again instead of being set to "".
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    // Not owned: the name has to outlive this object, as the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// The refusal's text; empty when the check passed.
std::string refusal(const Status& s) { return s ? std::string() : s.error().text; }

// The fixed beginnings of the two refusals, as std::string so that the cases can append file names
// with +.
const std::string kMissing(kNeedsMissingLibrary);
const std::string kLoader(kNeedsOtherLoader);

// The expected texts are compared whole, so the order of the files examined and the wording of the
// details are part of what is tested.
TEST(LibrariesResolve, EveryElfFileOfTheBundleFindsItsLibrariesAsTheSystemsLoaderLooks) {
    ScratchDir scratch;
    const std::string loader = system_loader_path();
    ASSERT_FALSE(loader.empty());
    struct Case {
        const char* name;
        // Fills the bundle (using `work` for what lies outside it); the expected refusal, or
        // nothing when the bundle passes.
        std::function<std::optional<std::string>(const fs::path& bundle, const fs::path& work)> make;
        // True for a case that links statically; it is skipped, with a note on the output, where
        // the system cannot do that.
        bool needs_static_libc = false;
    };
    const std::vector<Case> cases = {
        {"executables needing only the C library",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             // Nothing here calls the maths library, so --no-as-needed is what keeps it in the
             // list of needed libraries and gives the launcher a second system library to resolve.
             program(b / "Contents/MacOS/tarnik-launcher", w, {}, {"-Wl,--no-as-needed", "-lm"});
             program(b / "Contents/MacOS/halvorin-desk", w, {});
             return std::nullopt;
         }},
        {"an executable needing a library that is gone",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             library(w, "tarnik_gone", w);
             program(b / "Contents/MacOS/tarnik-launcher", w, {"tarnik_gone"}, {"-L" + w.string(), "-ltarnik_gone"});
             program(b / "Contents/MacOS/halvorin-desk", w, {});
             // Removed once the link is done: the program keeps just the library's name, and the
             // search for it now has to fail.
             fs::remove(w / "libtarnik_gone.so");
             return kMissing + "libtarnik_gone.so";
         }},
        {"several files needing missing libraries: each named once",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             library(w, "tarnik_a", w);
             library(w, "tarnik_b", w);
             program(b / "Contents/MacOS/tarnik-launcher", w, {"tarnik_a", "tarnik_b"},
                     {"-L" + w.string(), "-ltarnik_a", "-ltarnik_b"});
             program(b / "Contents/MacOS/halvorin-desk", w, {"tarnik_b"}, {"-L" + w.string(), "-ltarnik_b"});
             fs::remove(w / "libtarnik_a.so");
             fs::remove(w / "libtarnik_b.so");
             // halvorin-desk contributes libtarnik_b.so; the launcher needs both, but b is already
             // listed, so it adds just libtarnik_a.so.
             return kMissing + "libtarnik_b.so, libtarnik_a.so";  // halvorin-desk comes first
         }},
        {"a library of the bundle needing a library that is gone",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             library(w, "tarnik_deep", w);
             // The launcher below does not use this library, so the missing one can be found only
             // by examining the bundle's libraries themselves and not just what its executables
             // lead to.
             library(b / "Contents/lib", "tarnik_uses", w, {"-L" + w.string(), "-ltarnik_deep"}, "tarnik_deep");
             program(b / "Contents/MacOS/tarnik-launcher", w, {});
             fs::remove(w / "libtarnik_deep.so");
             return kMissing + "libtarnik_deep.so";
         }},
        {"a library found through the bundle's own run path",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             library(b / "Contents/lib", "tarnik_inside", w);
             // $ORIGIN has to reach the linker literally; the loader later replaces it with the
             // executable's folder, so Contents/MacOS/../lib leads to Contents/lib. The -L option
             // serves the link alone and is not remembered by the program.
             program(b / "Contents/MacOS/tarnik-launcher", w, {"tarnik_inside"},
                     {"-L" + (b / "Contents/lib").string(), "-ltarnik_inside", "-Wl,-rpath,$ORIGIN/../lib"});
             return std::nullopt;
         }},
        {"a library lacking the symbol version the executable was linked against",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             write_file(w / "v2.map", "TARNIK_2 { global: tarnik_versioned; local: *; };\n");
             write_file(w / "v1.map", "TARNIK_1 { global: tarnik_versioned; local: *; };\n");
             library(b / "Contents/lib", "tarnik_versioned", w, {"-Wl,--version-script=" + (w / "v2.map").string()});
             program(b / "Contents/MacOS/tarnik-launcher", w, {"tarnik_versioned"},
                     {"-L" + (b / "Contents/lib").string(), "-ltarnik_versioned", "-Wl,-rpath,$ORIGIN/../lib"});
             // Overwrites the library after the program was linked against TARNIK_2. The file is
             // still found by name but offers just TARNIK_1, so the refusal names the version in
             // parentheses as well. Building the two in the other order would leave nothing to
             // refuse.
             library(b / "Contents/lib", "tarnik_versioned", w, {"-Wl,--version-script=" + (w / "v1.map").string()});
             return kMissing + "libtarnik_versioned.so (TARNIK_2)";
         }},
        {"a shell script",
         [](const fs::path& b, const fs::path&) -> std::optional<std::string> {
             // Not an ELF file, so there are no libraries to look up and the bundle passes,
             // although the "real" program it would start does not exist.
             write_file(b / "Contents/MacOS/tarnik-launcher", "#!/bin/sh\nexec \"$(dirname \"$0\")/real\" \"$@\"\n");
             fs::permissions(b / "Contents/MacOS/tarnik-launcher", fs::perms::owner_all);
             return std::nullopt;
         }},
        {"a static executable (the loader must not be handed it: it would crash on it)",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             program(b / "Contents/MacOS/tarnik-launcher", w, {}, {"-static"});
             program(b / "Contents/MacOS/halvorin-desk", w, {});  // so that a loader is at hand
             return std::nullopt;
         },
         true},
        {"an executable naming a loader outside the system's folders",
         [&](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             // A working copy of the system's loader: only where it lies refuses it.
             fs::copy_file(loader, w / "ld.so");
             program(b / "Contents/MacOS/tarnik-launcher", w, {}, {"-Wl,--dynamic-linker=" + (w / "ld.so").string()});
             // The detail in parentheses says "a loader outside the system" and gives the path as
             // the executable names it; the executable itself is given relative to the bundle.
             return kLoader + "Contents/MacOS/tarnik-launcher (시스템 밖의 로더 " + (w / "ld.so").string() + ")";
         }},
        {"an executable naming a loader that climbs out of /usr/lib",
         [&](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             fs::copy_file(loader, w / "ld.so");
             // As text this begins with /usr/lib, but the two ".." lead back to the root and on to
             // the copy in the work folder. A plain comparison of prefixes would accept it; the
             // message repeats the path unresolved.
             const std::string climbing = "/usr/lib/../.." + (w / "ld.so").string();
             program(b / "Contents/MacOS/tarnik-launcher", w, {}, {"-Wl,--dynamic-linker=" + climbing});
             return kLoader + "Contents/MacOS/tarnik-launcher (시스템 밖의 로더 " + climbing + ")";
         }},
        {"an executable naming a loader this system lacks",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             // The folder is an acceptable one but the file does not exist, which gets its own
             // wording: "a loader this system does not have".
             program(b / "Contents/MacOS/halvorin-desk", w, {}, {"-Wl,--dynamic-linker=/lib/ld-tarnik-none.so.1"});
             return kLoader + "Contents/MacOS/halvorin-desk (이 시스템에 없는 로더 /lib/ld-tarnik-none.so.1)";
         }},
        {"an executable whose program headers are cut off",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             program(w / "whole", w, {});
             // 100 bytes keep the 64-byte ELF header whole and 36 bytes of the first 56-byte
             // program header. The file is therefore still recognised as ELF, and the refusal
             // speaks of a damaged header instead of passing over it.
             write_file(b / "Contents/MacOS/tarnik-launcher", read_file(w / "whole").substr(0, 100));
             return kLoader + "Contents/MacOS/tarnik-launcher (손상된 ELF 헤더)";
         }},
        {"links leading out of the bundle, to a file and a folder that would be refused",
         [](const fs::path& b, const fs::path& w) -> std::optional<std::string> {
             library(w, "tarnik_gone", w);
             program(w / "outside/broken", w, {"tarnik_gone"}, {"-L" + w.string(), "-ltarnik_gone"});
             fs::remove(w / "libtarnik_gone.so");
             program(b / "Contents/MacOS/tarnik-launcher", w, {});
             fs::create_directory_symlink(w / "outside", b / "Contents/outside");
             fs::create_symlink(w / "outside/broken", b / "Contents/MacOS/broken");
             // Shows that the case means something: the same folder checked directly is refused,
             // so the bundle passes because its links are not followed and not because their
             // targets are in order.
             if (check_libraries_resolve(w / "outside"))
                 ADD_FAILURE() << "the linked folder should be refused by itself";
             return std::nullopt;
         }},
    };
    bool static_libc = true;
    {
        // Whether this system has the static C library at all.
        write_file(scratch / "probe.c", "int main(void) { return 0; }\n");
        // Calls the compiler through run_capturing_errors and not through cc(), which would record
        // a test failure where a missing static C library is merely a reason to skip a case.
        static_libc = run_capturing_errors({TARNIK_ELF_CC, "-static", "-o", (scratch / "probe").string(),
                                            (scratch / "probe.c").string()},
                                           scratch / "probe-errors")
                          .first == 0;
    }
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_static_libc && !static_libc) {
            std::cout << "[  SKIPPED ] " << c.name << ": this system has no static C library\n";
            continue;
        }
        const fs::path root = scratch / ("case-" + std::to_string(++k));
        // The work folder lies beside the bundle, so sources, loader copies and libraries left
        // there are not among the files the check examines.
        const fs::path bundle = root / "TARNIK.app", work = root / "work";
        fs::create_directories(work);
        const std::optional<std::string> expected = c.make(bundle, work);
        // Stops when a helper could not build its fixture, since an incomplete bundle would give a
        // misleading result. HasFailure covers the whole test so far, so a mismatch in an earlier
        // case ends the loop here too.
        if (::testing::Test::HasFailure()) return;
        const Status got = check_libraries_resolve(bundle);
        if (expected)
            EXPECT_EQ(refusal(got), *expected);
        else
            EXPECT_TRUE(got) << got.error();
    }
}

// A variable set in this session can make a program start here that would not start without it.
// The check has to answer for the bundle by itself, so it must report the library as missing while
// the variable is set.
TEST(LibrariesResolve, ThisSessionsLoaderSettingsDoNotMakeAMissingLibraryCountAsFound) {
    ScratchDir scratch;
    const fs::path elsewhere = scratch / "elsewhere", bundle = scratch / "TARNIK.app";
    library(elsewhere, "tarnik_elsewhere", scratch.path());
    program(bundle / "Contents/MacOS/tarnik-launcher", scratch.path(), {"tarnik_elsewhere"},
            {"-L" + elsewhere.string(), "-ltarnik_elsewhere"});
    const std::string exe = (bundle / "Contents/MacOS/tarnik-launcher").string();
    // The starting point: without either variable the program fails, so the successful runs below
    // are due to the variable alone.
    ASSERT_NE(run_capturing_errors({exe}, scratch / "errors").first, 0) << "the fixture must not start without help";
    for (const auto& [name, value] : {std::pair{"LD_LIBRARY_PATH", elsewhere.string()},
                                      std::pair{"LD_PRELOAD", (elsewhere / "libtarnik_elsewhere.so").string()}}) {
        // Restored at the end of each pass, so LD_PRELOAD is tried without LD_LIBRARY_PATH still
        // in force. Preloading helps because the loader matches the loaded library's soname with
        // the name the program needs.
        const EnvironmentVariable set(name, value);
        // Proves that the setting works before the check is asked to disregard it; the program
        // returns 0 + 1 - 1 = 0.
        ASSERT_EQ(testing::run({exe}), 0) << name << " lets this session start it";
        EXPECT_EQ(refusal(check_libraries_resolve(bundle)), kMissing + "libtarnik_elsewhere.so") << name;
    }
}

// The combined check is called both with and without a launcher name, and its refusal is the same
// text that check_libraries_resolve gives.
TEST(BundleStartsHere, OnLinuxIsTheLibraryRuleAndNotTheMacosOnes) {
    ScratchDir scratch;
    // No Info.plist, no Mach-O: the macOS rules are not applied here.
    const fs::path good = scratch / "good/TARNIK.app";
    program(good / "Contents/MacOS/tarnik-launcher", scratch.path(), {});
    program(good / "Contents/MacOS/halvorin-desk", scratch.path(), {});
    EXPECT_TRUE(check_bundle_starts_here(good)) << check_bundle_starts_here(good).error();

    const fs::path bad = scratch / "bad/TARNIK.app";
    library(scratch / "lib", "tarnik_gone", scratch.path());
    program(bad / "Contents/MacOS/tarnik-launcher", scratch.path(), {"tarnik_gone"},
            {"-L" + (scratch / "lib").string(), "-ltarnik_gone"});
    // The link above needed the library; from here on the launcher asks for a file that no longer
    // exists.
    fs::remove(scratch / "lib/libtarnik_gone.so");
    EXPECT_EQ(refusal(check_bundle_starts_here(bad, "tarnik-launcher")), kMissing + "libtarnik_gone.so");
}

#endif

}  // namespace
}  // namespace tarnik
