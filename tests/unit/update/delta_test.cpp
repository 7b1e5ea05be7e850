// Update deltas end to end: two small bundles, the delta made between their archives by the real
// release tool, the new bundle rebuilt from it and the old bundle's files; and indexes crafted by
// hand for what the reader must refuse.
#include "update/delta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The mode is set after the bytes are written, so a file can be made read-only (0444) and still
// get its content. fs::permissions replaces the bits outright, so the result does not depend on
// the umask.
void put(const fs::path& p, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
    write_file(p, bytes);
    fs::permissions(p, mode);
}

// Gives lower-case hex, the form the crafted indexes need: the reader refuses the same digest
// written in upper case.
std::string hex_sha256(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hex_lower(d->data(), d->size());
}

// Every entry of a tree, by its path below `root` ("" for root itself): its type, its permission
// bits, and a file's digest or a link's target.
std::map<std::string, std::string> describe(const fs::path& root) {
    // A sorted map, so two trees compare equal whatever order the file system lists their entries
    // in, and an entry too many or too few makes them differ.
    std::map<std::string, std::string> out;
    const auto note = [&](const fs::path& p, const std::string& rel) {
        // symlink_status looks at the link itself; status would describe its target, and a link
        // replaced by a copy of the file would go unnoticed.
        const auto st = fs::symlink_status(p);
        // The mask keeps the set-id and sticky bits beside the nine permission bits. The number is
        // written in decimal: a 0755 folder becomes "dir 493".
        const auto mode = std::to_string(static_cast<unsigned>(st.permissions()) & 07777);
        if (fs::is_symlink(st))
            out[rel] = "link " + fs::read_symlink(p).string();
        else if (fs::is_directory(st))
            out[rel] = "dir " + mode;
        else
            out[rel] = "file " + mode + " " + hex_sha256(read_file(p));
    };
    // The iterator below does not yield the folder it starts from, so the bundle's own mode (0711
    // in the new release) is compared only because of this call.
    note(root, "");
    // By default the iterator does not go into folders reached through links, so the link
    // Contents/MacOS/Resources gives one entry and not a second listing of the resources.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        note(it->path(), it->path().lexically_relative(root).string());
    return out;
}

// The delta's index and payload, and the file made of them again (with its length line rewritten).
struct DeltaParts {
    Json index;
    std::string payload;

    // Cuts a delta file at its length line. With a magic of M bytes and a length line of "120",
    // line_end is M+3, the index takes the 120 bytes from M+4, and the payload starts at M+124. It
    // does no checks of its own, so it is for well-formed files.
    static DeltaParts split(const std::string& bytes) {
        const std::size_t magic = kDeltaMagic.size();
        // The search starts after the magic, so a newline belonging to the magic is not taken for
        // the end of the length line.
        const std::size_t line_end = bytes.find('\n', magic);
        const std::size_t length = std::stoull(bytes.substr(magic, line_end - magic));
        return {Json::parse(bytes.substr(line_end + 1, length)), bytes.substr(line_end + 1 + length)};
    }
    // The length is counted from the text dumped now, so an index that grew or shrank in an edit
    // still makes a well-framed file. The payload is appended untouched, and the blob offsets stay
    // right because they count from the payload's start, not from the file's.
    std::string join() const {
        const std::string text = index.dump();
        return std::string(kDeltaMagic) + std::to_string(text.size()) + "\n" + text + payload;
    }
    // Returns a reference into the index, so a case edits the entry in place and join() writes the
    // edit out. An unlisted path throws: a misspelt one stops the test instead of leaving the
    // delta unchanged.
    Json& entry(const std::string& path) {
        for (auto& e : index["entries"])
            if (e["path"] == path) return e;
        throw std::runtime_error("no entry " + path);
    }
};

Fd open_read(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

Result<DeltaIndex> read_index_of(const fs::path& file) {
    const Fd fd = open_read(file);
    // The reader needs the file's size to tell whether the index and the blobs it names end within
    // the file.
    return read_delta_index(fd.get(), fs::file_size(file));
}

// Rebuilds the bundle of the delta file `delta` from `old_bundle` at `target`.
Status rebuild(const fs::path& delta, const fs::path& old_bundle, const fs::path& target) {
    const Fd fd = open_read(delta);
    auto index = read_delta_index(fd.get(), fs::file_size(delta));
    // The reader's error is passed on as it is. A test that sees delta_old_mismatch or
    // delta_result_mismatch therefore knows that the index was accepted and the rebuild itself
    // failed.
    if (!index) return fail(index.error());
    return rebuild_from_delta(fd.get(), *index, old_bundle, target);
}

// Relative to the bundle folder, as the index lists paths, so the same string serves to find the
// file on disk, its index entry and its name in an error's cause.
const char* const kLauncher = "Contents/MacOS/tarnik-launcher";

// Two releases of a bundle and the delta between their archives, made by tools/release/make_delta.py.
// From the old to the new: the launcher changes a little (a patch), one resource stays, one is
// renamed, one is removed with its folder; a file, an empty file, a read-only file, a folder with
// a mode of its own and two links are new.
struct Releases {
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order they are declared.
    ScratchDir dir;
    fs::path old_bundle = dir / "old/TARNIK.app";
    fs::path new_bundle = dir / "new/TARNIK.app";
    fs::path delta = dir / "1.0-1.1.delta";
    fs::path extraction = dir / "extraction";
    // The tool's exit status, -1 until it has run. It is kept for the tests to assert on first,
    // since gtest's fatal assertions cannot be used in a constructor.
    int tool_status = -1;

    Releases() {
        const std::string launcher = random_bytes(200'000, 11);
        std::string changed = launcher;
        // Three kinds of change: 64 bytes replaced in place, 14 bytes inserted at 150,000 that
        // shift everything after them, and 3,000 added at the end. The new launcher is 203,014
        // bytes long, and most of it can be taken from the old one, though not all at the same
        // offsets.
        changed.replace(1000, 64, random_bytes(64, 12));
        changed.insert(150'000, "a new function");
        changed += random_bytes(3000, 13);

        put(old_bundle / kLauncher, launcher, fs::perms(0755));
        put(old_bundle / "Contents/Info.plist", "<plist>1.0</plist>");
        put(old_bundle / "Contents/Resources/unchanged.txt", std::string(3000, 'u'));
        // The same size and seed are used for new-name.dat in the new bundle, so both hold the
        // same bytes. That is what makes it a rename, which the delta should express as a copy
        // from this path.
        put(old_bundle / "Contents/Resources/old-name.dat", random_bytes(4000, 14));
        // The only file in Legacy, so the new bundle lacks the folder as well, and both have to
        // appear in the index's removed list.
        put(old_bundle / "Contents/Resources/Legacy/gone.txt", "gone");

        put(new_bundle / kLauncher, changed, fs::perms(0755));
        put(new_bundle / "Contents/Info.plist", "<plist>1.1</plist>");
        put(new_bundle / "Contents/Resources/unchanged.txt", std::string(3000, 'u'));
        put(new_bundle / "Contents/Resources/new-name.dat", random_bytes(4000, 14));
        put(new_bundle / "Contents/Resources/added.txt", random_bytes(2000, 15));
        put(new_bundle / "Contents/Resources/empty", "");
        put(new_bundle / "Contents/Resources/Private/read-only.bin", "ro", fs::perms(0444));
        // Set once the file inside is written. Like the 0711 of the bundle folder below, 0750 is
        // not a usual default, so a rebuild that left folder modes to the system would show up in
        // the comparison.
        fs::permissions(new_bundle / "Contents/Resources/Private", fs::perms(0750));
        fs::create_symlink("../Resources", new_bundle / "Contents/MacOS/Resources");
        fs::create_symlink("tarnik-launcher", new_bundle / "Contents/MacOS/launcher-link");
        fs::permissions(new_bundle, fs::perms(0711));
        // Only the parent is made here. The rebuild targets inside it do not exist until a rebuild
        // creates them.
        fs::create_directories(extraction);

        testing::tar_gz(dir / "old", {"TARNIK.app"}, dir / "old.tar.gz");
        testing::tar_gz(dir / "new", {"TARNIK.app"}, dir / "new.tar.gz");
        tool_status = testing::run({"python3", TARNIK_SOURCE_DIR "/tools/release/make_delta.py", "--old-archive",
                                    (dir / "old.tar.gz").string(), "--new-archive", (dir / "new.tar.gz").string(),
                                    "--from", "1.0", "--version", "1.1", "--out", delta.string()});
    }

    // A copy of the old bundle to change, as a user might have changed the installed one.
    fs::path copy_of_old(const std::string& name) const {
        fs::path copy = dir / name / "TARNIK.app";
        // fs::copy makes the bundle folder but not the folders above it. Each name can be used
        // once: a second copy to the same place would meet existing files, which fs::copy reports
        // as an error unless told to overwrite.
        fs::create_directories(copy.parent_path());
        fs::copy(old_bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return copy;
    }
};

TEST(Delta, RebuildsTheNewBundleExactlyFromTheOldOneAndTheDelta) {
    Releases r;
    ASSERT_EQ(r.tool_status, 0);
    const Fd fd = open_read(r.delta);
    // Moves the descriptor away from 0. A reader relying on the current position would miss the
    // first 7 bytes, and one that moved it would fail the check after the read.
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    auto index = read_delta_index(fd.get(), fs::file_size(r.delta));
    ASSERT_TRUE(index) << index.error().logged();
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);  // read with pread only
    EXPECT_EQ(index->from, "1.0");
    EXPECT_EQ(index->version, "1.1");
    EXPECT_EQ(index->bundle, "TARNIK.app");

    // Each file's bytes come from where they are cheapest to get.
    std::map<std::string, std::pair<DeltaEntry::Source, std::string>> sources;
    // Folders and links have no bytes to fetch, so only file entries are gathered, by their new
    // path.
    for (const auto& e : index->entries)
        if (e.type == DeltaEntry::Type::file) sources[e.path] = {e.source, e.old_path};
    using S = DeltaEntry::Source;
    EXPECT_EQ(sources[kLauncher], std::pair(S::patch, std::string(kLauncher)));
    EXPECT_EQ(sources["Contents/Resources/unchanged.txt"],
              std::pair(S::copy, std::string("Contents/Resources/unchanged.txt")));
    EXPECT_EQ(sources["Contents/Resources/new-name.dat"],
              std::pair(S::copy, std::string("Contents/Resources/old-name.dat")));
    EXPECT_EQ(sources["Contents/Resources/added.txt"].first, S::whole);
    // Compared as an ordered list: a folder comes before what it holds. Info.plist is not in it,
    // since its path still exists in the new bundle with other content.
    EXPECT_EQ(index->removed,
              (std::vector<std::string>{"Contents/Resources/Legacy", "Contents/Resources/Legacy/gone.txt",
                                        "Contents/Resources/old-name.dat"}));
    // The new archive holds over 200,000 random bytes, which gzip cannot shrink, so a quarter of
    // it is some 52,000 bytes. A delta carrying the launcher whole could not stay below that; one
    // carrying only the changed parts does.
    EXPECT_LT(fs::file_size(r.delta), fs::file_size(r.dir / "new.tar.gz") / 4);

    const fs::path target = r.extraction / "TARNIK.app";
    ASSERT_TRUE(rebuild_from_delta(fd.get(), *index, r.old_bundle, target));
    // Checks types, modes, link targets and digests over the whole tree, including that nothing
    // from the old bundle, such as Legacy, was brought along.
    EXPECT_EQ(describe(target), describe(r.new_bundle));
    EXPECT_EQ(read_file(target / kLauncher), read_file(r.new_bundle / kLauncher));
}

// Each case spoils a fresh copy of the old bundle in one place, with the delta itself intact. The
// rebuild must blame the running bundle, with delta_old_mismatch and the path, and not report a
// bad result.
TEST(Delta, TheRunningBundleMustHoldTheFilesTheDeltaWasMadeFrom) {
    Releases r;
    ASSERT_EQ(r.tool_status, 0);
    const fs::path outside = r.dir / "outside";
    fs::create_directories(outside);
    const struct {
        const char* name;
        const char* changed;  // the running file or folder the case changes, named in the cause
        std::function<void(const fs::path& bundle)> change;
    } cases[] = {
        {"the patched file edited", kLauncher,
         [](const fs::path& b) {
             auto bytes = read_file(b / kLauncher);
             // Flips one bit and keeps the size, so only a check of the content can notice. Byte
             // 5000 lies outside the 64 bytes replaced at 1000, in a part that the new launcher
             // shares with the old.
             bytes[5000] ^= 1;
             put(b / kLauncher, bytes, fs::perms(0755));
         }},
        {"the patched file gone", kLauncher, [](const fs::path& b) { fs::remove(b / kLauncher); }},
        {"an unchanged file edited", "Contents/Resources/unchanged.txt",
         [](const fs::path& b) { put(b / "Contents/Resources/unchanged.txt", std::string(3000, 'v')); }},
        {"a renamed file's old one longer", "Contents/Resources/old-name.dat",
         [](const fs::path& b) {
             // The first 4,000 bytes are still the right ones; the file must be refused for the
             // one byte beyond them.
             put(b / "Contents/Resources/old-name.dat", read_file(b / "Contents/Resources/old-name.dat") + "x");
         }},
        // Links are never followed, not even to a faithful copy.
        {"a file made a link to its copy outside", "Contents/Resources/unchanged.txt",
         [&](const fs::path& b) {
             // The file is moved, not altered, so a reader that followed the link would find
             // exactly the expected bytes. The refusal can only come from the link.
             fs::rename(b / "Contents/Resources/unchanged.txt", outside / "unchanged.txt");
             fs::create_symlink(outside / "unchanged.txt", b / "Contents/Resources/unchanged.txt");
         }},
        {"a folder made a link to its copy outside", "Contents/MacOS",
         [&](const fs::path& b) {
             // Here the launcher's own name is still a regular file and the link is a folder above
             // it, so checking just the last part of the path would not be enough.
             fs::rename(b / "Contents/MacOS", outside / "MacOS");
             fs::create_symlink(outside / "MacOS", b / "Contents/MacOS");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path running = r.copy_of_old(c.name);
        c.change(running);
        const auto rebuilt = rebuild(r.delta, running, r.extraction / c.name);
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error().reason, Reason::delta_old_mismatch) << rebuilt.error().logged();
        EXPECT_NE(rebuilt.error().cause.find(c.changed), std::string::npos) << rebuilt.error().cause;
    }
}

TEST(Delta, ARebuiltFileThatIsNotTheListedOneIsRefused) {
    Releases r;
    ASSERT_EQ(r.tool_status, 0);
    const DeltaParts made = DeltaParts::split(read_file(r.delta));
    // A well-formed digest of other bytes: the index passes the reader, and the lie comes out only
    // when the rebuild compares it.
    const auto other_digest = hex_sha256("something else");
    const struct {
        const char* name;
        const char* path;
        std::function<void(Json& entry)> change;
        Reason reason;
    } cases[] = {
        {"a patched file's digest", kLauncher, [&](Json& e) { e["sha256"] = other_digest; },
         Reason::delta_result_mismatch},
        {"a whole file's digest", "Contents/Resources/added.txt", [&](Json& e) { e["sha256"] = other_digest; },
         Reason::delta_result_mismatch},
        {"a patched file's size", kLauncher, [](Json& e) { e["size"] = e["size"].get<std::uint64_t>() - 1; },
         Reason::delta_result_mismatch},
        {"a whole file's size", "Contents/Resources/added.txt",
         [](Json& e) { e["size"] = e["size"].get<std::uint64_t>() + 1; }, Reason::delta_result_mismatch},
        // A copy keeps its bytes: claiming both digests changed makes the running file the wrong one.
        {"a copied file's digests", "Contents/Resources/unchanged.txt",
         [&](Json& e) {
             // Both digests have to change together. With only one changed, the reader would
             // refuse the index as malformed, as a copy must list the same digest as its source,
             // and the rebuild would never start.
             e["sha256"] = other_digest;
             e["source"]["sha256"] = other_digest;
         },
         Reason::delta_old_mismatch},
        {"a whole file's blob moved onto another", "Contents/Resources/added.txt",
         [](Json& e) {
             // The start moves up by one and the length shrinks by one, so the end stays put: 100
             // and 50 become 101 and 49, both ending at 150. The blob stays within the file and
             // the index is accepted, but its first byte is missing, which must end in
             // delta_failed.
             auto& blob = e["source"]["whole"];
             blob["offset"] = blob["offset"].get<std::uint64_t>() + 1;
             blob["length"] = blob["length"].get<std::uint64_t>() - 1;
         },
         Reason::delta_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that edits do not add up and the rejoined delta at the end is
        // made from untouched parts.
        DeltaParts edited = made;
        c.change(edited.entry(c.path));
        const fs::path file = r.dir / (std::string(c.name) + ".delta");
        write_file(file, edited.join());
        const auto rebuilt = rebuild(file, r.old_bundle, r.extraction / c.name);
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error().reason, c.reason) << rebuilt.error().logged();
        EXPECT_NE(rebuilt.error().cause.find(c.path), std::string::npos) << rebuilt.error().cause;
    }
    // Unedited, the same index and payload make the bundle: the cases above fail for what they change.
    write_file(r.dir / "rejoined.delta", made.join());
    EXPECT_TRUE(rebuild(r.dir / "rejoined.delta", r.old_bundle, r.extraction / "TARNIK.app"));
}

// A small index that is read, the base of the refused ones: a folder, a file in it and a link to it.
Json crafted_index() {
    // The digest of a one-byte text, matching the size of 1 given to both files. The payload is
    // mere filler, so this index is good for reading but not for a rebuild.
    const std::string digest = hex_sha256("x");
    // The order of the entries matters twice: a folder must come before what lies in it, and the
    // cases pick entries by position: 0 the folder, 1 the whole file, 2 the copied file, 3 the
    // link.
    return Json{
        {"from", "1.0"},
        {"version", "1.1"},
        {"bundle", "TARNIK.app"},
        {"mode", 0755},
        {"entries", Json::array({
                        {{"path", "Contents"}, {"type", "dir"}, {"mode", 0755}},
                        {{"path", "Contents/a"},
                         {"type", "file"},
                         {"mode", 0644},
                         {"size", 1},
                         {"sha256", digest},
                         {"source", {{"whole", {{"offset", 0}, {"length", 10}}}}}},
                        {{"path", "Contents/b"},
                         {"type", "file"},
                         {"mode", 0644},
                         {"size", 1},
                         {"sha256", digest},
                         {"source", {{"copy", "Contents/old-b"}, {"sha256", digest}}}},
                        {{"path", "Contents/l"}, {"type", "link"}, {"target", "a"}},
                    })},
        {"removed", Json::array({"Contents/old-b"})},
    };
}

Result<DeltaIndex> read_crafted(const ScratchDir& dir, const std::string& bytes) {
    const fs::path file = dir / "crafted.delta";
    write_file(file, bytes);
    return read_index_of(file);
}

// Ten bytes of payload are exactly what the crafted blob at offset 0 with length 10 needs. A
// length of 11, or an offset of 10 with the same length, therefore reaches past the end.
std::string with_payload(const Json& index, std::size_t payload = 10) {
    return DeltaParts{index, std::string(payload, 'p')}.join();
}

TEST(Delta, IndexesThatNameWhatMayNotBeMadeAreRefused) {
    ScratchDir dir;
    // The base must be readable, or the refusals below would say nothing about the change each
    // case makes.
    ASSERT_TRUE(read_crafted(dir, with_payload(crafted_index())));

    // The entry is captured by value because the returned function runs later, in the loop, when
    // the temporary passed in is gone.
    const auto add = [](Json entry) { return [entry](Json& j) { j["entries"].push_back(entry); }; };
    const auto link = [](const std::string& path, const std::string& target) {
        return Json{{"path", path}, {"type", "link"}, {"target", target}};
    };
    const auto folder = [](const std::string& path) { return Json{{"path", path}, {"type", "dir"}, {"mode", 0755}}; };
    // Wraps a change to the entry at position i of the crafted index.
    const auto entry = [](std::size_t i, std::function<void(Json&)> change) {
        return [i, change](Json& j) { change(j["entries"][i]); };
    };
    // Some values are chosen to get past a careless check. An offset of 2^64-1 plus the length 10
    // wraps round to 9, which looks to be inside the file; 493.5 cut to a whole number is 493, a
    // valid 0755; and the NUL path gives its length, 12, because a plain literal would end at the
    // NUL.
    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"a path that leaves the bundle", add(folder("Contents/../../x"))},
        {"an absolute path", add(folder("/Contents/x"))},
        {"an empty segment", add(folder("Contents//x"))},
        {"a dot segment", add(folder("Contents/./x"))},
        {"a backslash", add(folder("Contents/x\\y"))},
        {"a NUL", add(folder(std::string("Contents/x\0y", 12)))},
        {"a link that leaves the bundle", add(link("Contents/up", "../.."))},
        {"an absolute link", add(link("Contents/abs", "/etc"))},
        {"a link out through another link", add(link("Contents/via", "l2/.."))},
        {"a link loop",
         [&](Json& j) {
             j["entries"].push_back(link("Contents/p", "q"));
             j["entries"].push_back(link("Contents/q", "p"));
         }},
        {"an entry below a link",
         [&](Json& j) {
             // The link by itself is harmless: "." leads to Contents, inside the bundle. What must
             // be refused is the entry placed beneath it, even though it would land in an allowed
             // folder.
             j["entries"].push_back(link("Contents/dirlink", "."));
             j["entries"].push_back(folder("Contents/dirlink/x"));
         }},
        {"an entry below a file", add(folder("Contents/a/x"))},
        {"a child before its folder", [&](Json& j) { j["entries"].insert(j["entries"].begin(), folder("Top/x")); }},
        {"a folder listed twice", add(folder("Contents"))},
        {"a set-uid file", entry(1, [](Json& e) { e["mode"] = 04755; })},
        {"a set-gid folder", entry(0, [](Json& e) { e["mode"] = 02755; })},
        {"a sticky folder", entry(0, [](Json& e) { e["mode"] = 01777; })},
        {"a negative mode", entry(0, [](Json& e) { e["mode"] = -1; })},
        {"a mode that is no whole number", entry(0, [](Json& e) { e["mode"] = 493.5; })},
        {"a bundle mode with set-uid", [](Json& j) { j["mode"] = 04755; }},
        {"a blob beyond the file", entry(1, [](Json& e) { e["source"]["whole"]["length"] = 11; })},
        {"a blob starting beyond the file", entry(1, [](Json& e) { e["source"]["whole"]["offset"] = 10; })},
        {"a blob of nothing", entry(1, [](Json& e) { e["source"]["whole"]["length"] = 0; })},
        {"a blob past 2^64", entry(1, [](Json& e) { e["source"]["whole"]["offset"] = ~std::uint64_t{0}; })},
        {"a copy that changes its digest", entry(2, [](Json& e) { e["source"]["sha256"] = hex_sha256("y"); })},
        {"a copy from outside the bundle", entry(2, [](Json& e) { e["source"]["copy"] = "../TARNIK.app/Contents/b"; })},
        {"a digest in upper case", entry(1,
                                         [](Json& e) {
                                             std::string d = e["sha256"];
                                             // Only the letters a to f change, so the digest still
                                             // has the same value and is refused for its spelling
                                             // alone.
                                             for (auto& c : d)
                                                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                             e["sha256"] = d;
                                         })},
        {"a source of two forms", entry(1, [](Json& e) { e["source"]["copy"] = "Contents/a"; })},
        {"an unknown member", entry(1, [](Json& e) { e["owner"] = 0; })},
        {"an unknown type", entry(0, [](Json& e) { e["type"] = "fifo"; })},
        {"a removed path that is listed", [](Json& j) { j["removed"].push_back("Contents/a"); }},
        {"files larger than an update unpacks", entry(1, [](Json& e) { e["size"] = (std::uint64_t{4} << 30) + 1; })},
        {"a patch that makes too large a file", entry(1,
                                                      [](Json& e) {
                                                          // One byte over the limit for patched files. The
                                                          // source is replaced with a complete patch form
                                                          // whose blob fits the payload, so that the size is
                                                          // what is wrong.
                                                          e["size"] = kMaxPatchedFileBytes + 1;
                                                          e["source"] = {{"patch", {{"offset", 0}, {"length", 10}}},
                                                                         {"old", "Contents/a"},
                                                                         {"sha256", e["sha256"]}};
                                                      })},
        {"no entries", [](Json& j) { j["entries"] = Json::array(); }},
        {"a bundle that is no .app", [](Json& j) { j["bundle"] = "TARNIK"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json index = crafted_index();
        // Appended last, so positions 0 to 3 keep their meaning. From Contents, ".." is the bundle
        // folder, which is allowed; the case's "l2/.." then goes one step above it and is not.
        index["entries"].push_back(link("Contents/l2", ".."));  // the bundle folder, for the link through a link
        c.change(index);
        const auto read = read_crafted(dir, with_payload(index));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().reason, Reason::delta_malformed) << read.error().logged();
    }
}

// The counterpart of the refusals above: targets are followed step by step, not refused for
// containing "..". "root/Contents/l" goes from Contents to the bundle, back into Contents, and
// through l to a; "missing/../a" comes back to Contents/a.
TEST(Delta, LinksThatStayInsideTheBundleAreRead) {
    ScratchDir dir;
    Json index = crafted_index();
    for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
             {"Contents/root", ".."},  // the bundle folder itself
             {"Contents/up-and-down", "../Contents/a"},
             {"Contents/via-link", "root/Contents/l"},  // through other links
             {"Contents/not-yet", "missing/../a"},      // through a name nothing holds
         })
        index["entries"].push_back({{"path", path}, {"type", "link"}, {"target", target}});
    const auto read = read_crafted(dir, with_payload(index));
    ASSERT_TRUE(read) << read.error().logged();
    // Two files of one byte each; folders and links add nothing to the total.
    EXPECT_EQ(read->unpacked_bytes, 2u);
}

TEST(Delta, FilesThatAreNoDeltaAreRefused) {
    ScratchDir dir;
    const std::string text = crafted_index().dump();
    const std::string length = std::to_string(text.size());
    // Where an index text is followed by ten p's, the payload is as long as the blob needs, so the
    // fault lies in the framing or the text. The case that is no JSON drops the opening brace and
    // adds a closing one, which keeps the length line true.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"another magic line", "TARNIK-DELTA 2\n" + length + "\n" + text + "pppppppppp"},
             {"a length with a leading zero", std::string(kDeltaMagic) + "0" + length + "\n" + text + "pppppppppp"},
             {"a length past the end", std::string(kDeltaMagic) + "99999\n" + text + "pppppppppp"},
             {"a length that is no number", std::string(kDeltaMagic) + "-" + length + "\n" + text + "pppppppppp"},
             {"an index that is no JSON", std::string(kDeltaMagic) + length + "\n" + text.substr(1) + "}pppppppppp"},
             {"an index that is a list", std::string(kDeltaMagic) + "2\n[]"},
             {"nothing", ""},
         }) {
        SCOPED_TRACE(name);
        const auto read = read_crafted(dir, bytes);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().reason, Reason::delta_malformed) << read.error().logged();
    }
}

// Archives with two bundles, with a top folder that is no .app, and with a set-uid file are tried
// on both sides, since the tool reads the old archive as well as the new.
TEST(Delta, TheReleaseToolRefusesArchivesThatHoldNoOneBundle) {
    ScratchDir dir;
    put(dir / "good/TARNIK.app/Contents/a", "a");
    testing::tar_gz(dir / "good", {"TARNIK.app"}, dir / "good.tar.gz");
    put(dir / "two/A.app/Contents/a", "a");
    put(dir / "two/B.app/Contents/a", "a");
    testing::tar_gz(dir / "two", {"A.app", "B.app"}, dir / "two.tar.gz");
    put(dir / "plain/Contents/a", "a");
    testing::tar_gz(dir / "plain", {"Contents"}, dir / "plain.tar.gz");
    put(dir / "setuid/TARNIK.app/Contents/a", "a", fs::perms(04755));
    testing::tar_gz(dir / "setuid", {"TARNIK.app"}, dir / "setuid.tar.gz");
    const auto make = [&](const std::string& old_archive, const std::string& new_archive) {
        return testing::run({"python3", TARNIK_SOURCE_DIR "/tools/release/make_delta.py", "--old-archive",
                             (dir / old_archive).string(), "--new-archive", (dir / new_archive).string(), "--from", "1",
                             "--version", "2", "--out", (dir / "out.delta").string()});
    };
    // Shows that the tool runs and accepts a good archive, so the failures below come from the
    // archives and not from a missing interpreter or a wrong option.
    ASSERT_EQ(make("good.tar.gz", "good.tar.gz"), 0);
    // The successful run left its output here; unless it is removed, the check that a refused run
    // writes no delta would find this one.
    fs::remove(dir / "out.delta");
    for (const char* refused : {"two.tar.gz", "plain.tar.gz", "setuid.tar.gz"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(make("good.tar.gz", refused), 1);
        EXPECT_EQ(make(refused, "good.tar.gz"), 1);
        EXPECT_FALSE(fs::exists(dir / "out.delta"));
    }
}

}  // namespace
}  // namespace tarnik
