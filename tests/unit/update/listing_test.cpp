// The update archive's listing, judged before anything is unpacked: archives made here header by
// header (for what tar will not make: devices, set-uid files, escaping links, sparse files) and
// archives made by the system's tar.
#include "update/archive_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fd.hpp"
#include "support/utf8.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

using namespace std::string_literals;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Tar works in blocks of this size: a header fills one, a file's data is padded up to a multiple
// of it, and blocks of zeros mark the end.
constexpr std::size_t kBlock = 512;

// A tar stream written header by header, with every field under the test's control.
class TarWriter {
public:
    // Chooses the eight bytes at offset 257. With `none` they stay zero, which gives a header that
    // the reader has to reject.
    enum class Magic { posix, gnu, none };
    // The defaults describe an ordinary file with mode 0644, so a test names only the fields it
    // cares about. Designated initializers must follow the declaration order, so a new field goes
    // where the existing calls still compile. If both are set, `size_field` wins over `size`.
    struct Header {
        std::string name;
        char type = '0';
        unsigned mode = 0644;
        std::string link{};
        std::string prefix{};
        Magic magic = Magic::posix;
        std::optional<std::uint64_t> size{};      // the data's length when not given
        std::optional<std::string> size_field{};  // the raw 12 bytes, for malformed sizes
        bool bad_checksum = false;
    };

    // Appends one header block, then the data, then the padding. The size written in the header is
    // independent of `data`, which lets a test declare more bytes than it supplies. Nothing is
    // checked here, since broken entries are wanted too. The returned reference allows chained
    // calls.
    TarWriter& add(const Header& h, std::string_view data = {}) {
        std::string b(kBlock, '\0');
        // Text longer than its field is cut without notice, and the block keeps its 512 bytes
        // because as many bytes are replaced as are put in. A name over 100 bytes therefore needs
        // `prefix`, `pax` or `gnu_long`.
        const auto put = [&](std::size_t at, std::size_t width, std::string_view text) {
            b.replace(at, std::min(width, text.size()), text.substr(0, std::min(width, text.size())));
        };
        // Writes width - 1 zero-padded digits and leaves the last byte as the NUL it was filled
        // with: mode 0644 in an 8-byte field becomes "0000644" and a NUL. The 12-byte size field
        // holds 11 octal digits, so sizes below 8 GiB fit.
        const auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
            put(at, width - 1, buf);
        };
        put(0, 100, h.name);
        octal(100, 8, h.mode);
        octal(108, 8, 0);
        octal(116, 8, 0);
        // Raw text goes in as it is, without a terminator or conversion, so that a field can hold
        // a stray letter or the base-256 form.
        if (h.size_field)
            put(124, 12, *h.size_field);
        else
            octal(124, 12, h.size.value_or(data.size()));
        // A constant modification time keeps the header bytes the same from run to run.
        octal(136, 12, 1700000000);
        b[156] = h.type;
        put(157, 100, h.link);
        // The literal is in two pieces because "\000" in one piece would be read as a single octal
        // escape. The `s` suffix keeps the embedded NUL; a plain literal turned into a string_view
        // would end before it, and the version digits would be lost.
        if (h.magic == Magic::posix)
            put(257, 8,
                "ustar\0"
                "00"s);
        // The GNU form is "ustar", two spaces and a NUL, eight bytes in all; here too the `s`
        // suffix is what carries the final NUL.
        if (h.magic == Magic::gnu) put(257, 8, "ustar  \0"s);
        put(265, 32, "root");
        put(297, 32, "root");
        // A reader puts the prefix, a slash and the name together, so prefix "TARNIK.app/.." with
        // name "x" stands for "TARNIK.app/../x".
        put(345, 155, h.prefix);
        // The checksum is defined over the header with its own field read as eight spaces. This
        // has to come after every other field is written, because a later change would make the
        // sum wrong.
        b.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        // Bytes are added as unsigned values. With a signed char, the 0xFF bytes of a raw size
        // field would each subtract one, and the header would fail for its checksum instead of for
        // its size.
        for (const char c : b) sum += static_cast<unsigned char>(c);
        // One too many is enough to make the header invalid while all its other fields stay
        // correct.
        if (h.bad_checksum) ++sum;
        char chk[8];
        std::snprintf(chk, sizeof chk, "%06o", sum);
        // Six octal digits and a NUL replace seven of the eight spaces; the eighth stays, giving
        // the usual layout. The sum cannot exceed 512 * 255 = 130560, octal 377000, so six digits
        // suffice.
        b.replace(148, 7, std::string(chk, 6) + '\0');
        bytes_ += b;
        bytes_ += data;
        // The outer remainder avoids a whole extra block when the data already fits: 512 bytes get
        // 0 of padding, 1 byte gets 511, and no data gets none. It goes by the real length of
        // `data`, not by the declared size.
        bytes_.append((kBlock - data.size() % kBlock) % kBlock, '\0');
        return *this;
    }

    // The name is used as given, so callers write the trailing slash themselves.
    TarWriter& dir(std::string name, unsigned mode = 0755) {
        return add({.name = std::move(name), .type = '5', .mode = mode});
    }
    TarWriter& file(std::string name, std::string_view data = "x", unsigned mode = 0644) {
        return add({.name = std::move(name), .mode = mode}, data);
    }
    // The target is stored unchanged and is relative to the folder that holds the link, unlike
    // that of a hard link.
    TarWriter& symlink(std::string name, std::string target) {
        return add({.name = std::move(name), .type = '2', .mode = 0777, .link = std::move(target)});
    }
    // A hard link's target is the full name of another entry in the archive, starting from the
    // top, and the entry carries no data of its own.
    TarWriter& hardlink(std::string name, std::string target) {
        return add({.name = std::move(name), .type = '1', .link = std::move(target)});
    }
    // A pax extended ('x') or global ('g') header holding `records` as given.
    TarWriter& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x',
                   std::string name = "PaxHeaders/entry") {
        std::string data;
        for (const auto& [key, value] : records) {
            // A record reads "<length> key=value\n", and the length counts its own digits as well.
            // `body` is everything after those digits.
            const std::string body = " " + key + "=" + value + "\n";
            // Starts with room for one digit and grows until the number agrees with itself. For
            // path=ab, `body` has 9 bytes: 10 would need 2 + 9 = 11, so the loop moves to 11,
            // which fits, and the record is "11 path=ab\n".
            std::size_t n = body.size() + 1;
            while (std::to_string(n).size() + body.size() != n) ++n;
            data += std::to_string(n) + body;
        }
        return add({.name = std::move(name), .type = type}, data);
    }
    // A GNU long name ('L') or long link name ('K') for the next header.
    TarWriter& gnu_long(char type, const std::string& name) {
        // The name travels as the data of a special entry, with its terminating NUL, so the
        // declared size is the name's length plus one. It must be added directly before the entry
        // it is meant for.
        return add({.name = "././@LongLink", .type = type, .magic = Magic::gnu}, name + '\0');
    }
    // Adds bytes without header or padding. Anything that is not a multiple of 512 leaves the
    // stream out of step with its blocks, which some cases want.
    TarWriter& raw(std::string_view bytes) {
        bytes_ += bytes;
        return *this;
    }
    // Returns a copy with the end marker added and leaves the writer unchanged. Two zero blocks
    // are the standard end; other counts serve the cases about short or padded endings.
    std::string finish(int zero_blocks = 2) const { return bytes_ + std::string(kBlock * zero_blocks, '\0'); }
    // The stream so far without any end marker, for archives that are meant to break off.
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Compresses in a single call. Checks use EXPECT because ASSERT would need a function that returns
// void.
std::string gzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the most that this stream can produce, so one deflate call with Z_FINISH
    // is sure to reach the end. It has to follow deflateInit2, whose settings it takes into
    // account.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; the unused tail must go, or it would count as bytes
    // after the gzip stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The start of every well-formed bundle below.
TarWriter bundle() {
    // Three entries with 8 bytes of file data in total. Other tests count on both numbers, so a
    // change here also changes their expected totals and the size allowance they work out.
    TarWriter t;
    t.dir("TARNIK.app/").dir("TARNIK.app/Contents/").file("TARNIK.app/Contents/Info.plist", "<plist/>");
    return t;
}

// Puts an archive on disk and lists it through a descriptor, since the reader takes an open file
// and not bytes in memory.
class ListingTest : public ::testing::Test {
protected:
    ScratchDir dir;

    // Each call writes to the same scratch path again, so a test can run many archives in turn.
    // The descriptor closes on return, and the result does not need it.
    Result<ArchiveListing> listing_of(std::string_view gz, std::uint64_t max = kMaxUnpackedBytes) {
        const fs::path file = dir / "update.tar.gz";
        testing::write_file(file, gz);
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        return read_archive_listing(fd.get(), max);
    }
};

// The archive is a function, so it is built only when its turn comes. How `expected` is used
// depends on the test: an empty text means that only the start of the refusal is compared, or, for
// damaged archives, that the field is not looked at.
struct Case {
    const char* rule;
    std::function<std::string()> archive;  // the .tar.gz bytes
    std::string expected;                  // the refusal's text
};

TEST_F(ListingTest, EntriesThatAreNotPlainFilesFoldersOrLinksAreRefused) {
    // The data is copied into a string because the closure runs later, in the loop, when the
    // caller's view may no longer be valid.
    const auto with = [](TarWriter::Header h, std::string_view data = {}) {
        return [h, data = std::string(data)] { return gzip(bundle().add(h, data).finish()); };
    };
    // A refusal is this text followed by the entry's name. Its last two characters separate the
    // two, which is why the case with an empty name expects the text without them.
    const std::string forbidden(kListingForbiddenEntry);
    const std::vector<Case> cases = {
        {"character device", with({.name = "TARNIK.app/Contents/tty", .type = '3'}),
         forbidden + "TARNIK.app/Contents/tty"},
        {"block device", with({.name = "TARNIK.app/disk", .type = '4'}), forbidden + "TARNIK.app/disk"},
        {"fifo", with({.name = "TARNIK.app/pipe", .type = '6'}), forbidden + "TARNIK.app/pipe"},
        {"contiguous file", with({.name = "TARNIK.app/c", .type = '7'}, "data"), forbidden + "TARNIK.app/c"},
        {"GNU sparse file", with({.name = "TARNIK.app/s", .type = 'S', .magic = TarWriter::Magic::gnu}),
         forbidden + "TARNIK.app/s"},
        {"GNU volume label", with({.name = "label", .type = 'V', .magic = TarWriter::Magic::gnu}), forbidden + "label"},
        {"GNU multi-volume piece", with({.name = "TARNIK.app/m", .type = 'M', .magic = TarWriter::Magic::gnu}),
         forbidden + "TARNIK.app/m"},
        {"set-uid file", with({.name = "TARNIK.app/su", .mode = 04755}, "x"), forbidden + "TARNIK.app/su"},
        {"set-gid folder", with({.name = "TARNIK.app/sg/", .type = '5', .mode = 02755}), forbidden + "TARNIK.app/sg/"},
        {"sticky folder", with({.name = "TARNIK.app/tmp/", .type = '5', .mode = 01777}), forbidden + "TARNIK.app/tmp/"},
        {"set-uid symbolic link", with({.name = "TARNIK.app/l", .type = '2', .mode = 04777, .link = "Contents"}),
         forbidden + "TARNIK.app/l"},
        {"file named as a folder", with({.name = "TARNIK.app/f/"}, "x"), forbidden + "TARNIK.app/f/"},
        {"folder with data", with({.name = "TARNIK.app/d/", .type = '5'}, "hidden"), forbidden + "TARNIK.app/d/"},
        {"symbolic link with data", with({.name = "TARNIK.app/l", .type = '2', .link = "Contents"}, "hidden"),
         forbidden + "TARNIK.app/l"},
        {"empty name", with({.name = ""}, "x"), forbidden.substr(0, forbidden.size() - 2)},
        {"duplicate entry", [] { return gzip(bundle().file("TARNIK.app/Contents/Info.plist").finish()); },
         forbidden + "TARNIK.app/Contents/Info.plist"},
        {"file under a file", [] { return gzip(bundle().file("TARNIK.app/Contents/Info.plist/x").finish()); },
         forbidden + "TARNIK.app/Contents/Info.plist/x"},
        {"NUL in a pax path",
         [] {
             // The `s` suffix keeps the NUL inside the pax value. The refusal shows it as U+FFFD,
             // and the expected literal is split before "b" because a hex escape would otherwise
             // take that letter as another digit.
             return gzip(bundle().pax({{"path", "TARNIK.app/a\0b"s}}).file("TARNIK.app/ab").finish());
         },
         forbidden + "TARNIK.app/a\xEF\xBF\xBD"
                     "b"},
        {"name longer than a path can be",
         [] {
             // The name comes to 4111 bytes, too long to be shown whole in a refusal, so the
             // expected text is left empty and only its start is compared.
             return gzip(
                 bundle().pax({{"path", "TARNIK.app/" + std::string(4100, 'n')}}).file("TARNIK.app/n").finish());
         },
         ""},
        {"pax keys of a sparse file",
         [] {
             // The entry itself looks like a plain file; only the records before it say that it is
             // sparse. The refusal names the file, not the pax header.
             return gzip(
                 bundle().pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}}).file("TARNIK.app/sp").finish());
         },
         forbidden + "TARNIK.app/sp"},
        {"global header that renames entries",
         [] {
             // A global header applies to all entries after it, so a path in it would rename them
             // all. Here the refusal names the global header itself.
             return gzip(
                 bundle().pax({{"path", "TARNIK.app/x"}}, 'g', "pax_global_header").file("TARNIK.app/y").finish());
         },
         forbidden + "pax_global_header"},
    };
    // The ASSERT comes before error() is read, as there is no error to read when the listing
    // succeeds. It also ends the test, so the cases after the first accepted archive do not run.
    for (const auto& c : cases) {
        const auto result = listing_of(c.archive());
        ASSERT_FALSE(result) << c.rule;
        if (c.expected.empty())
            EXPECT_TRUE(result.error().text.starts_with(kListingForbiddenEntry)) << c.rule;
        else
            EXPECT_EQ(result.error(), c.expected) << c.rule;
    }
}

TEST_F(ListingTest, EntriesAndLinksOutsideTheOneBundleAreRefused) {
    // Every call starts from a fresh bundle and lets the case add to it, so no case sees the
    // entries of another.
    const auto of = [](std::function<void(TarWriter&)> more) {
        return [more] {
            TarWriter t = bundle();
            more(t);
            return gzip(t.finish());
        };
    };
    const std::string outside(kListingOutsideBundle);
    // Long enough that names built from it cannot fit in a header's 100 bytes and have to come
    // from a GNU long name.
    const std::string long_dir(120, 'a');
    const std::vector<Case> cases = {
        {"absolute name", of([](TarWriter& t) { t.file("/TARNIK.app/x"); }), outside + "/TARNIK.app/x"},
        {"'..' segment", of([](TarWriter& t) { t.file("TARNIK.app/Contents/../../x"); }),
         outside + "TARNIK.app/Contents/../../x"},
        {"'..' inside the bundle", of([](TarWriter& t) { t.file("TARNIK.app/a/../b"); }),
         outside + "TARNIK.app/a/../b"},
        {"second top-level folder", of([](TarWriter& t) { t.file("Other.app/x"); }), outside + "Other.app/x"},
        {"top-level file", of([](TarWriter& t) { t.file("README"); }), outside + "README"},
        {"the extraction folder itself", of([](TarWriter& t) { t.dir("./"); }), outside + "./"},
        {"top-level folder without .app", [] { return gzip(TarWriter().dir("TARNIK/").file("TARNIK/x").finish()); },
         outside + "TARNIK/"},
        {"bundle that is a link",
         [] { return gzip(TarWriter().symlink("TARNIK.app", "/Applications/Other.app").finish()); },
         outside + "TARNIK.app"},
        {"bundle that is a file", [] { return gzip(TarWriter().file("TARNIK.app").finish()); }, outside + "TARNIK.app"},
        {"ustar prefix that climbs", of([](TarWriter& t) { t.add({.name = "x", .prefix = "TARNIK.app/.."}, "x"); }),
         outside + "TARNIK.app/../x"},
        {"absolute link", of([](TarWriter& t) { t.symlink("TARNIK.app/Contents/passwd", "/etc/passwd"); }),
         outside + "TARNIK.app/Contents/passwd"},
        {"link that climbs out", of([](TarWriter& t) { t.symlink("TARNIK.app/Contents/up", "../../elsewhere"); }),
         outside + "TARNIK.app/Contents/up"},
        {"link that climbs out through another link",
         of([](TarWriter& t) { t.symlink("TARNIK.app/here", ".").symlink("TARNIK.app/up", "here/.."); }),
         outside + "TARNIK.app/up"},
        {"link that climbs out through a later link", of([](TarWriter& t) {
             // Read as text, Contents/deep/../.. ends at the bundle itself. Once `deep` is known
             // to lead to TARNIK.app, the two ".." go above the bundle's parent. Links can
             // therefore be judged only when all entries are known, not as each one is read.
             t.symlink("TARNIK.app/up", "Contents/deep/../..").symlink("TARNIK.app/Contents/deep", "..");
         }),
         outside + "TARNIK.app/up"},
        {"links in a loop", of([](TarWriter& t) { t.symlink("TARNIK.app/a", "b").symlink("TARNIK.app/b", "a"); }),
         outside + "TARNIK.app/a"},
        {"entry under a link", of([](TarWriter& t) { t.symlink("TARNIK.app/l", "Contents").file("TARNIK.app/l/x"); }),
         outside + "TARNIK.app/l/x"},
        {"hard link to a later entry",
         of([](TarWriter& t) { t.hardlink("TARNIK.app/h", "TARNIK.app/later").file("TARNIK.app/later"); }),
         outside + "TARNIK.app/h"},
        {"hard link outside", of([](TarWriter& t) { t.hardlink("TARNIK.app/h", "/etc/passwd"); }),
         outside + "TARNIK.app/h"},
        {"hard link that climbs", of([](TarWriter& t) { t.hardlink("TARNIK.app/h", "TARNIK.app/../x"); }),
         outside + "TARNIK.app/h"},
        {"hard link to a folder", of([](TarWriter& t) { t.hardlink("TARNIK.app/h", "TARNIK.app/Contents"); }),
         outside + "TARNIK.app/h"},
        {"GNU long name that climbs", of([&](TarWriter& t) {
             // The name goes two folders down and three up. The header after it has a harmless
             // name, so the refusal shows that the long name is the one being judged.
             t.gnu_long('L', "TARNIK.app/" + long_dir + "/../../../evil").file("TARNIK.app/harmless");
         }),
         outside + "TARNIK.app/" + long_dir + "/../../../evil"},
        {"GNU long link name that is absolute",
         of([](TarWriter& t) { t.gnu_long('K', "/" + std::string(120, 'b')).symlink("TARNIK.app/l", "harmless"); }),
         outside + "TARNIK.app/l"},
        {"pax path over a harmless name", of([](TarWriter& t) {
             // The pax path replaces the name in the header, and it is also the name that the
             // refusal reports.
             t.pax({{"path", "/etc/evil"}}).file("TARNIK.app/harmless");
         }),
         outside + "/etc/evil"},
        {"pax link path over a harmless one", of([](TarWriter& t) {
             // From TARNIK.app/Contents, "../../x" lands beside the bundle. The refusal names the
             // link and not its target.
             t.pax({{"linkpath", "../../x"}}).symlink("TARNIK.app/Contents/l", "harmless");
         }),
         outside + "TARNIK.app/Contents/l"},
    };
    for (const auto& c : cases) {
        const auto result = listing_of(c.archive());
        ASSERT_FALSE(result) << c.rule;
        EXPECT_EQ(result.error(), c.expected) << c.rule;
    }
}

TEST_F(ListingTest, DamagedArchivesCannotBeListed) {
    // Several cases cut or alter this one valid archive, so what they do to it is the only reason
    // for the refusal.
    const std::string good = gzip(bundle().finish());
    const std::vector<Case> cases = {
        {"empty file", [] { return std::string(); }, ""},
        {"not gzip", [] { return bundle().finish(); }, ""},
        {"gzip cut short", [&] { return good.substr(0, good.size() / 2); }, ""},
        {"gzip without its trailer", [&] { return good.substr(0, good.size() - 4); }, ""},
        {"gzip with a damaged checksum",
         [&] {
             // A gzip stream ends with four bytes of CRC-32 and four of length. The sixth byte
             // from the end lies in the CRC, so the data still inflates and only the final check
             // can fail.
             std::string g = good;
             g[g.size() - 6] ^= 0x55;
             return g;
         },
         ""},
        {"bytes after the gzip stream", [&] { return good + "junk"; }, ""},
        {"bad header checksum",
         [] { return gzip(bundle().add({.name = "TARNIK.app/x", .bad_checksum = true}, "x").finish()); }, ""},
        {"header without ustar magic",
         [] { return gzip(bundle().add({.name = "TARNIK.app/x", .magic = TarWriter::Magic::none}).finish()); }, ""},
        {"size that is not octal",
         [] { return gzip(bundle().add({.name = "TARNIK.app/x", .size_field = "00000000012x"}).finish()); }, ""},
        {"negative base-256 size",
         [] { return gzip(bundle().add({.name = "TARNIK.app/x", .size_field = std::string(12, '\xFF')}).finish()); },
         ""},
        {"tar cut inside a file's data",
         [] { return gzip(bundle().add({.name = "TARNIK.app/x", .size = 4096}).raw("short").bytes()); }, ""},
        {"tar without an end", [] { return gzip(bundle().bytes()); }, ""},
        {"lone zero block before more headers",
         [] { return gzip(bundle().raw(std::string(kBlock, '\0')).file("TARNIK.app/hidden").finish()); }, ""},
        {"no entries", [] { return gzip(TarWriter().finish()); }, ""},
        {"pax record of the wrong length",
         [] {
             // Built with `add` because `pax` would work out the right length. The record claims
             // 99 bytes but has 21.
             return gzip(bundle()
                             .add({.name = "PaxHeaders/x", .type = 'x'}, "99 path=TARNIK.app/x\n")
                             .file("TARNIK.app/y")
                             .finish());
         },
         ""},
        {"pax path given twice",
         [] {
             // Both paths would be fine on their own; having two leaves it open which one counts,
             // and that is what is refused.
             return gzip(
                 bundle().pax({{"path", "TARNIK.app/a"}, {"path", "TARNIK.app/b"}}).file("TARNIK.app/y").finish());
         },
         ""},
        {"pax size that is not a number",
         [] {
             // The value starts with digits, so a parser that stops at the first letter would
             // accept it as 12.
             return gzip(bundle().pax({{"size", "12abc"}}).file("TARNIK.app/y").finish());
         },
         ""},
        {"two long names for one entry",
         [] {
             return gzip(
                 bundle().gnu_long('L', "TARNIK.app/a").gnu_long('L', "TARNIK.app/b").file("TARNIK.app/y").finish());
         },
         ""},
        {"a pax path and a long name for one entry",
         [] {
             // Two formats name the same entry differently, which is as ambiguous as one format
             // naming it twice.
             return gzip(
                 bundle().pax({{"path", "TARNIK.app/a"}}).gnu_long('L', "TARNIK.app/b").file("TARNIK.app/y").finish());
         },
         ""},
        {"long name with no entry after it", [] { return gzip(bundle().gnu_long('L', "TARNIK.app/a").finish()); }, ""},
    };
    for (const auto& c : cases) {
        const auto result = listing_of(c.archive());
        ASSERT_FALSE(result) << c.rule;
        // Every kind of damage gives the same text, without an entry's name.
        EXPECT_EQ(result.error(), kListingDamaged) << c.rule;
    }
}

TEST_F(ListingTest, RefusedNamesAreShownAsShortValidText) {
    // An invalid UTF-8 byte, a newline and 400 letters, 413 bytes in all. The name comes through a
    // pax record since the header field would cut it; the device type is what gets the entry
    // refused.
    const std::string name = "TARNIK.app/\xFF\n" + std::string(400, 'a');
    const auto result =
        listing_of(gzip(bundle().pax({{"path", name}}).add({.name = "TARNIK.app/dev", .type = '3'}).finish()));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().text.starts_with(kListingForbiddenEntry));
    const std::string shown = result.error().text.substr(kListingForbiddenEntry.size());
    EXPECT_TRUE(is_valid_utf8(shown));
    // The limit is in bytes, not characters, and includes the mark at the end that shows the name
    // was cut.
    EXPECT_LE(shown.size(), 200u);
    // The bad byte and the newline each become one U+FFFD. The literal is split before "aaa"
    // because those letters would be taken as part of the hex escape.
    EXPECT_TRUE(
        shown.starts_with("TARNIK.app/\xEF\xBF\xBD\xEF\xBF\xBD"
                          "aaa"))
        << shown;
    // The cut name ends in an ellipsis, U+2026, which is three bytes in UTF-8.
    EXPECT_TRUE(shown.ends_with("a\xE2\x80\xA6")) << shown;
}

TEST_F(ListingTest, AWellFormedBundleIsListed) {
    // A macOS-style bundle: folders, files, a framework's chain of relative links, a hard link,
    // names beyond the 100 bytes of a header (pax and GNU forms), a link to the bundle itself.
    const std::string deep = "TARNIK.app/Contents/Resources/" + std::string(90, 'r') + "/" + std::string(40, 's');
    TarWriter t = bundle();
    // Links may climb as long as they stay in the bundle: Home leads from Contents to TARNIK.app
    // itself. The framework's Resources link leads to a name with no entry, which is allowed too.
    t.dir("TARNIK.app/Contents/MacOS/")
        .file("TARNIK.app/Contents/MacOS/tarnik-launcher", std::string(3000, 'L'), 0755)
        .dir("TARNIK.app/Contents/Frameworks/")
        .dir("TARNIK.app/Contents/Frameworks/Kit.framework/")
        .dir("TARNIK.app/Contents/Frameworks/Kit.framework/Versions/")
        .dir("TARNIK.app/Contents/Frameworks/Kit.framework/Versions/A/")
        .file("TARNIK.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", std::string(1000, 'K'))
        .symlink("TARNIK.app/Contents/Frameworks/Kit.framework/Versions/Current", "A")
        .symlink("TARNIK.app/Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit")
        .symlink("TARNIK.app/Contents/Frameworks/Kit.framework/Resources", "./Versions/Current/Resources")
        .symlink("TARNIK.app/Contents/Home", "..")
        .symlink("TARNIK.app/Contents/Later", "MacOS/../Frameworks/Kit.framework/Kit")
        .hardlink("TARNIK.app/Contents/MacOS/tarnik-launcher-copy", "TARNIK.app/Contents/MacOS/tarnik-launcher")
        .pax({{"path", deep}, {"size", "77"}, {"mtime", "1700000000.5"}, {"SCHILY.xattr.user.note", "kept"}})
        .add({.name = "TARNIK.app/Contents/Resources/placeholder", .size = 0}, std::string(77, 'p'))
        .gnu_long('L', deep + "-gnu")
        .gnu_long('K', "../../" + std::string(120, 'k'))
        .symlink("TARNIK.app/Contents/Resources/short-link", "x")
        .add({.name = "Deep.txt", .prefix = "TARNIK.app/Contents/Resources"}, "prefixed");
    const auto result = listing_of(gzip(t.finish()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bundle_name, "TARNIK.app");
    // The pax size counts, not the header's 0: the 77 bytes of data are the file's.
    EXPECT_EQ(result->unpacked_bytes, 8u + 3000u + 1000u + 77u + 8u);
    // The bundle's 3 entries and the 16 added here. Pax and GNU long-name headers only describe
    // the entry after them and are not counted; the hard link counts as an entry but adds no
    // bytes.
    EXPECT_EQ(result->entries, 19u);
}

TEST_F(ListingTest, AcceptedArchiveForms) {
    // Each archive holds one file of 8 bytes below TARNIK.app, so the same checks serve all of
    // them whatever the form.
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
        {"'./' before every name",
         [] {
             return gzip(
                 TarWriter().dir("./TARNIK.app/").file("./TARNIK.app/Contents/Info.plist", "<plist/>").finish());
         }},
        {"no entry for the bundle folder itself",
         [] { return gzip(TarWriter().file("TARNIK.app/Contents/Info.plist", "<plist/>").finish()); }},
        {"GNU headers",
         [] {
             return gzip(
                 TarWriter()
                     .add({.name = "TARNIK.app/", .type = '5', .magic = TarWriter::Magic::gnu})
                     .add({.name = "TARNIK.app/Contents/Info.plist", .magic = TarWriter::Magic::gnu}, "<plist/>")
                     .finish());
         }},
        {"one zero block, then the end of the stream", [] { return gzip(bundle().finish(1)); }},
        {"padding after the end, as tar writes whole records", [] { return gzip(bundle().finish(18)); }},
        {"a global header with a comment, as git archive writes",
         [] {
             // Unlike the refused global header, this one holds only a comment, which changes
             // nothing about the entries.
             TarWriter t;
             t.pax({{"comment", "0123456789abcdef"}}, 'g', "pax_global_header")
                 .dir("TARNIK.app/")
                 .file("TARNIK.app/Contents/Info.plist", "<plist/>");
             return gzip(t.finish());
         }},
        {"the tar stream in two gzip members",
         [] {
             // The cut at byte 1000 falls inside the second header, which spans bytes 512 to 1023.
             // The reader has to carry a half-read block over from one gzip member to the next.
             const std::string tar = bundle().finish();
             return gzip(tar.substr(0, 1000)) + gzip(tar.substr(1000));
         }},
        {"a base-256 size",
         [] {
             // In the base-256 form the top bit of the first byte is a flag and the rest is a
             // big-endian number, so 0x80, ten zeros and 8 mean 8 bytes.
             std::string field(12, '\0');
             field[0] = static_cast<char>(0x80);
             field[11] = 8;
             return gzip(TarWriter()
                             .dir("TARNIK.app/")
                             .add({.name = "TARNIK.app/Contents/Info.plist", .size_field = field}, "<plist/>")
                             .finish());
         }},
        {"a link to a name not in the archive, through one that is not either",
         [] { return gzip(bundle().symlink("TARNIK.app/l", "missing/../Contents/nowhere").finish()); }},
    };
    for (const auto& [rule, archive] : cases) {
        const auto result = listing_of(archive());
        ASSERT_TRUE(result) << rule << ": " << result.error();
        EXPECT_EQ(result->bundle_name, "TARNIK.app") << rule;
        EXPECT_EQ(result->unpacked_bytes, 8u) << rule;
    }
}

TEST_F(ListingTest, ABombIsRefusedBeforeItIsInflated) {
    // Eight MiB of zeros compress to a few KiB. The gzip stream is cut near its end: a reader
    // that inflated it all would find it damaged, not too large.
    const std::string zeros(8u << 20, '\0');
    // Drops the last tenth of the compressed bytes. Getting "too large" and not "damaged" thus
    // proves that the reader stopped before the end.
    const auto cut = [](std::string gz) { return gz.substr(0, gz.size() - gz.size() / 10); };

    // The cap passed with this archive is 1 MiB, an eighth of the file's size.
    const std::string as_file = cut(gzip(bundle().file("TARNIK.app/zeros", zeros).finish()));
    EXPECT_EQ(listing_of(as_file, 1u << 20).error(), kListingTooLarge);
    // A file whose declared size passes the cap is refused on its header alone.
    const std::string declared = gzip(bundle().add({.name = "TARNIK.app/huge", .size = 5ull << 30}).bytes());
    // The header announces 5 GiB and nothing follows it. A reader that went on to the data would
    // report a damaged archive instead.
    EXPECT_EQ(listing_of(declared).error(), kListingTooLarge);
    // Zeros after the end of the archive still count as decompressed bytes.
    const std::string after_end = cut(gzip(bundle().finish() + zeros));
    EXPECT_EQ(listing_of(after_end, 1u << 20).error(), kListingTooLarge);
}

TEST_F(ListingTest, DecompressedBytesMayPassTheCapOnlyByTarsOwnStructure) {
    // Three entries holding 8 bytes of files, then zeros after the end up to the allowance.
    const std::uint64_t allowed = 8 + kTarStructureBytes + 3 * kTarStructureBytesPerEntry;
    // Four blocks of entries and two of zeros, 3072 bytes. The padding below subtracts this from
    // the allowance, so the allowance has to stay the larger of the two.
    const std::string start = bundle().finish();
    const std::string at_limit = start + std::string(allowed - start.size(), '\0');
    const auto listing = listing_of(gzip(at_limit), 8);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->unpacked_bytes, 8u);
    // One more byte passes the limit, so the allowance itself is still accepted and the next value
    // is not.
    EXPECT_EQ(listing_of(gzip(at_limit + '\0'), 8).error(), kListingTooLarge);
    // The files alone are held to the cap itself.
    EXPECT_EQ(listing_of(gzip(start), 7).error(), kListingTooLarge);
}

// Regular files on disk below `root`, each inode once, and every entry below it.
std::pair<std::uint64_t, std::uint64_t> tree_totals(const fs::path& root) {
    // A device and inode pair identifies a file whatever its name, so hard links add their bytes
    // once, as they do in the listing.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t bytes = 0, entries = 0;
    // The iterator leaves out `root` itself and does not follow links to folders, so each entry
    // that was unpacked is met once.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        ++entries;
        // lstat describes a link itself; stat would follow it and count the target's size under
        // another name.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // insert reports true only for the first sight of an inode. The entry was already counted
        // above, so a second name adds to the entries but not to the bytes.
        if (S_ISREG(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second)
            bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return {bytes, entries};
}

// Runs the same comparison once for each archive format listed in the instantiation below.
class SystemTarListing : public ListingTest, public ::testing::WithParamInterface<const char*> {};

// Builds a tree, packs and unpacks it with the system's tar, and takes what is then on disk as the
// expected totals. The listing is thus compared with tar's behaviour and not with numbers worked
// out by hand.
TEST_P(SystemTarListing, TheListingOfAnArchiveMadeByTarMatchesWhatTarUnpacks) {
    const fs::path stage = dir / "stage";
    const fs::path app = stage / "TARNIK.app";
    // Random bytes hardly compress, which keeps the archive large enough: the cap used below is
    // four times its size, and a tree of repeated letters could unpack to more than that.
    testing::write_file(app / "Contents/MacOS/tarnik-launcher", testing::random_bytes(700'000));
    testing::write_file(app / "Contents/Resources/page.html", std::string(123'457, 'h'));
    // The path has 190 bytes from TARNIK.app on, which is beyond the 100-byte name field, so tar
    // has to use one of its longer forms.
    testing::write_file(app / "Contents/Resources" / std::string(80, 'n') / std::string(70, 'm') / "deep.txt", "deep");
    testing::write_file(app / "Contents/Frameworks/Kit.framework/Versions/A/Kit", testing::random_bytes(5000, 3));
    // An empty file has a header and no data blocks, and still counts as an entry.
    testing::write_file(app / "Contents/Info.plist", "");
    // No file lies in this folder, so it shows up only if folders are counted in their own right.
    fs::create_directories(app / "Contents/Empty");
    fs::create_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", app / "Contents/Frameworks/Kit.framework/Kit");
    // tar stores the second name it meets as a hard link entry without data, so the 123457 bytes
    // must be counted once on both sides.
    fs::create_hard_link(app / "Contents/Resources/page.html", app / "Contents/Resources/page-copy.html");

    const fs::path archive = dir / "made.tar.gz";
    std::vector<std::string> args = {"tar"};
    // "default" passes no option and so tests whatever format the installed tar chooses by itself.
    if (std::string_view(GetParam()) != "default") args.push_back(std::string("--format=") + GetParam());
    // With -C the names in the archive start at TARNIK.app and not at the scratch folder.
    for (const std::string a : {"-C", stage.c_str(), "-czf", archive.c_str(), "TARNIK.app"}) args.push_back(a);
    ASSERT_EQ(testing::run(args), 0);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ASSERT_EQ(testing::run({"tar", "-xzf", archive.string(), "-C", out.string()}), 0);
    const auto [bytes, entries] = tree_totals(out);

    // The caller's offset is its own: tar reads the same descriptor afterwards.
    Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // An offset other than 0 shows two things: the listing reads from the start of the file
    // wherever the descriptor stands, and it leaves that position as it was.
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    const auto listing = read_archive_listing(fd.get(), unpacked_cap(fs::file_size(archive)));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->bundle_name, "TARNIK.app");
    EXPECT_EQ(listing->unpacked_bytes, bytes);
    EXPECT_EQ(listing->entries, entries);
}

INSTANTIATE_TEST_SUITE_P(Formats, SystemTarListing, ::testing::Values("default", "pax"));

// Checks both sides of the point where the cap stops growing: at a quarter of the maximum the
// product equals it, and one byte more would give 4 too many and is held back. For the largest
// input the product does not fit in 64 bits.
TEST(UnpackedCap, IsFourTimesTheArchiveUpToFourGiB) {
    EXPECT_EQ(unpacked_cap(0), 0u);
    EXPECT_EQ(unpacked_cap(1000), 4000u);
    EXPECT_EQ(unpacked_cap(kMaxUnpackedBytes / 4), kMaxUnpackedBytes);
    EXPECT_EQ(unpacked_cap(kMaxUnpackedBytes / 4 + 1), kMaxUnpackedBytes);
    EXPECT_EQ(unpacked_cap(std::numeric_limits<std::uint64_t>::max()), kMaxUnpackedBytes);
}

TEST(FreeSpace, TheMarginIs64MiBOrFivePercentWhicheverIsMore) {
    // Being 64 bits wide, it keeps products such as 2100 * MiB from overflowing.
    constexpr std::uint64_t MiB = 1u << 20;
    struct Row {
        std::uint64_t needed, available;
        bool enough;
    };
    // Most rows come in pairs, the exact amount and one byte less. For 1000 MiB, 5 % is 50, so the
    // margin is 64 and 1064 is needed; for 2000 MiB it is 100, so 2100 is needed. In the last row
    // needed plus margin exceeds 64 bits, and a sum that wrapped round would look small enough to
    // pass.
    const std::vector<Row> rows = {
        {0, 64 * MiB, true},
        {0, 64 * MiB - 1, false},
        {1000 * MiB, 1064 * MiB, true},
        {1000 * MiB, 1064 * MiB - 1, false},
        {1280 * MiB, 1344 * MiB, true},  // where 5 % is 64 MiB
        {1280 * MiB, 1344 * MiB - 1, false},
        {2000 * MiB, 2100 * MiB, true},
        {2000 * MiB, 2100 * MiB - 1, false},
        {2000 * MiB + 1, 2100 * MiB + 1, false},  // 5 % rounds up
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& r : rows) {
        // The function takes the available space first, the reverse of the order in a row; both
        // are plain integers, so the compiler would not notice a swap.
        const Status s = judge_free_space(r.available, r.needed);
        EXPECT_EQ(s.has_value(), r.enough) << r.needed << " needed, " << r.available << " available";
        if (!s) {
            EXPECT_TRUE(s.error().text.starts_with(kNotEnoughSpace));
        }
    }
    // The first number includes the margin: 2000 MiB needed is shown as 2100. The available amount
    // is rounded down, so one byte short of 2100 reads 2099 and the two never look equal in a
    // refusal like this one.
    EXPECT_EQ(judge_free_space(2100 * MiB - 1, 2000 * MiB).error(),
              std::string(kNotEnoughSpace) + " (필요 2100 MB, 여유 2099 MB)");
}

TEST(FreeSpace, IsReadFromTheFolderFileSystem) {
    ScratchDir dir;
    // 2^62 bytes is 4 EiB, far more than a test machine has free, so the result does not depend on
    // the disk.
    const Status huge = check_free_space(dir.path(), std::uint64_t{1} << 62);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().text.starts_with(kNotEnoughSpace)) << huge.error();
    // Nothing is needed here, so the only reason to fail is that the folder cannot be examined.
    // That must not be reported as a lack of space.
    const Status missing = check_free_space(dir / "missing", 0);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().text.starts_with(kNotEnoughSpace)) << missing.error();
}

}  // namespace
}  // namespace tarnik
