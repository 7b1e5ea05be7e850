/*
 * Reads a delta file and rebuilds from it, beside the running bundle, the new bundle it describes.
 * read_delta_index checks the two head lines and the JSON index and turns blob offsets into
 * offsets in the file; rebuild_from_delta then takes that index and makes each entry in its listed
 * order, copying a running file, decoding a patch against one, or decoding a whole file. The
 * rebuild leans on what the reader has proved: a folder comes before what it holds, paths have no
 * dot segments, and links stay inside the bundle. File contents are checked twice, as they are
 * produced and again as read back from the new file. Folder modes are set last, because a folder
 * may lose the rights needed to fill it.
 */
#include "update/delta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"
#include "update/archive_listing.hpp"
#include "update/place.hpp"

namespace tarnik {

namespace fs = std::filesystem;

namespace {

// Far more than a bundle's listing needs; keeps a hostile length line from costing memory.
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{16} << 20;
// As the archive listing: bounds the memory of an index of countless empty entries.
constexpr std::size_t kMaxEntries = 250'000;
// Longer paths cannot be made on either system (PATH_MAX).
constexpr std::size_t kMaxPathBytes = 4096;
// As the kernel's ELOOP limit: a chain of links longer than this does not resolve.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kLoggedPathBytes = 200;
// A patch against a file of kMaxPatchedFileBytes that makes one as large spans both: 2^31.
constexpr int kPatchWindowLog = 31;
// A frame of a file alone needs no more than zstd's own default limit (ZSTD_WINDOWLOG_LIMIT_DEFAULT,
// among zstd.h's unstable definitions): 128 MiB.
constexpr int kWholeWindowLog = 27;
// The longest zstd frame header (ZSTD_FRAMEHEADERSIZE_MAX, which zstd.h keeps among its
// unstable definitions).
constexpr std::size_t kFrameHeaderMaxBytes = 18;
// Bytes per read when a running file is copied and when a new file is read back.
constexpr std::size_t kCopyPiece = 256 * 1024;

// ---------------------------------------------------------------------------------------------
// Failures.

// A path as a log line may hold it: valid UTF-8, no control characters, at most 200 bytes.
std::string logged(std::string_view path) {
    std::string out;
    // Works on whole code points, so a cut at the limit never leaves half a character. A control
    // character or an invalid byte becomes U+FFFD; a line break in a path therefore cannot begin a
    // new log line.
    for (std::size_t i = 0; i < path.size() && out.size() < kLoggedPathBytes;) {
        const Utf8Step step = utf8_step(path, i);
        const bool control = step.valid && (step.code_point < 0x20 || step.code_point == 0x7F);
        out += step.valid && !control ? path.substr(i, step.length) : std::string_view("\xEF\xBF\xBD");
        i += step.length;
    }
    return out;
}

// The delta itself breaks a rule of the format. Like the three helpers below, it returns a bare
// std::unexpected, so the same call serves functions that return a Status and those that return a
// Result.
std::unexpected<Failure> malformed(std::string cause) {
    return fail(Reason::delta_malformed, std::string(kDeltaMalformed), std::move(cause));
}
std::unexpected<Failure> malformed_at(std::string_view path, std::string_view why) {
    return malformed(logged(path) + ": " + std::string(why));
}
// The running bundle is not the one the delta was made from: a file is missing, of another kind,
// or has other bytes.
std::unexpected<Failure> old_mismatch(std::string_view path, std::string_view why) {
    return fail(Reason::delta_old_mismatch, std::string(kDeltaOldMismatch), logged(path) + ": " + std::string(why));
}
// The delta was read and the running files matched, yet what came out differs from the size or
// digest the index lists.
std::unexpected<Failure> result_mismatch(std::string_view path, std::string_view why) {
    return fail(Reason::delta_result_mismatch, std::string(kDeltaResultMismatch),
                logged(path) + ": " + std::string(why));
}
// A system call or the zstd decoder stopped the work. It also covers a blob that is no proper zstd
// frame, since the index alone cannot show that.
std::unexpected<Failure> failed(std::string_view path, std::string_view why) {
    return fail(Reason::delta_failed, std::string(kDeltaFailed), logged(path) + ": " + std::string(why));
}

// ---------------------------------------------------------------------------------------------
// Reading the file.

// Reads up to `n` bytes at `offset`, fewer only at the end of the file; -1 with errno on failure.
ssize_t pread_full(int fd, char* out, std::size_t n, std::uint64_t offset) {
    // pread leaves the descriptor's own position alone, so the index, the blobs and the read-back
    // can be read in any order from a shared descriptor.
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// write may take fewer bytes than it is given, so the rest is offered again until nothing is left.
// With `n` 0 it succeeds without a call, which decode relies on when a round produces no output.
Status write_all(int fd, const char* data, std::size_t n, std::string_view path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failed(path, "write: " + last_os_error());
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Accepts one spelling per number: "0" and "120" pass, while "", "007", "+5" and "12 " do not. A
// value past 64 bits makes from_chars report an error and is refused as well.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Upper-case digits are refused, so a digest has one spelling. Two characters make one byte: "a3"
// gives 10 * 16 + 3 = 163.
std::optional<Sha256Digest> parse_sha256(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return std::nullopt;
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return digest;
}

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part. well_formed_path
// needs this to notice leading, trailing and doubled slashes. The parts are views into `path`,
// which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    for (;;) {
        const std::size_t slash = path.find('/', i);
        parts.push_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
        if (slash == std::string_view::npos) return parts;
        i = slash + 1;
    }
}

bool well_formed_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    // A NUL would end the name early once a segment is passed to the system as a C string, so the
    // path checked and the path opened would differ.
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    return std::ranges::none_of(segments(path), [](std::string_view s) { return s.empty() || s == "." || s == ".."; });
}

// The folder holding `path`: "" for the bundle folder itself.
std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}
std::string_view name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the object has exactly the members `names`.
bool has_members(const Json& object, std::initializer_list<std::string_view> names) {
    // An equal count plus every name present leaves no room for an extra member, as long as
    // `names` holds no name twice. Callers index the members by name right after this, which on a
    // const object requires that they exist.
    if (!object.is_object() || object.size() != names.size()) return false;
    return std::ranges::all_of(names, [&](std::string_view n) { return object.contains(n); });
}

std::optional<std::uint32_t> parse_mode(const Json& value) {
    // JSON has no octal, so the index carries the mode in decimal: 493 is 0755 (7 * 64 + 5 * 8 +
    // 5). The limit 0777 is 511, which keeps out the set-user-ID, set-group-ID and sticky bits:
    // 04755 would be 2541.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0777) return std::nullopt;
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Turns the parsed JSON into a DeltaIndex, refusing at the first broken rule. Entries are taken in
// order, each judged against those already in by_path_; links are judged only after the last
// entry, since a target may name something listed later. An object serves for one read, which
// moves the index out of it.
class IndexReader {
public:
    // `payload_at` is where the payload begins in the file, `payload_size` how many bytes follow
    // from there. The index counts blob offsets from the payload's start.
    IndexReader(std::uint64_t payload_at, std::uint64_t payload_size)
        : payload_at_(payload_at), payload_size_(payload_size) {}

    Result<DeltaIndex> read(const Json& doc) {
        if (!has_members(doc, {"from", "version", "bundle", "mode", "entries", "removed"}))
            return malformed("the index is not an object of the delta's members");
        for (const auto* key : {"from", "version", "bundle"})
            if (!doc[key].is_string() || doc[key].get_ref<const std::string&>().empty())
                return malformed(std::string("\"") + key + "\" is not a non-empty string");
        index_.from = doc["from"].get<std::string>();
        index_.version = doc["version"].get<std::string>();
        index_.bundle = doc["bundle"].get<std::string>();
        // well_formed_path would let "a/b.app" through, so the slash is refused separately: the
        // bundle's name is a single segment.
        if (!has_app_extension(index_.bundle) || !well_formed_path(index_.bundle) ||
            index_.bundle.find('/') != std::string::npos)
            return malformed_at(index_.bundle, "not a bundle's name");
        const auto mode = parse_mode(doc["mode"]);
        if (!mode) return malformed("the bundle's mode is not a number from 0 to 0777");
        index_.mode = *mode;

        const Json& entries = doc["entries"];
        if (!entries.is_array() || entries.empty()) return malformed("\"entries\" is not a non-empty list");
        if (entries.size() > kMaxEntries) return malformed("too many entries");
        // The count is capped first, so a huge list cannot make this reserve memory.
        index_.entries.reserve(entries.size());
        for (const Json& e : entries)
            if (auto taken = entry(e); !taken) return std::unexpected(std::move(taken.error()));

        const Json& removed = doc["removed"];
        if (!removed.is_array() || removed.size() > kMaxEntries) return malformed("\"removed\" is not a list");
        // Runs after the entries, when by_path_ is complete, so a path that is both listed and
        // removed is caught wherever it stands in the list.
        for (const Json& r : removed) {
            if (!r.is_string() || !well_formed_path(r.get_ref<const std::string&>()))
                return malformed("a removed path is not well formed");
            if (by_path_.contains(r.get_ref<const std::string&>()))
                return malformed_at(r.get_ref<const std::string&>(), "both removed and listed");
            index_.removed.push_back(r.get<std::string>());
        }

        // One slot per entry, all unknown at first. resolve refers to slots by index while it
        // calls itself, so the vector gets its full size here and is not resized afterwards.
        resolved_.assign(index_.entries.size(), Resolution{});
        for (std::size_t i = 0; i < index_.entries.size(); ++i)
            if (index_.entries[i].type == DeltaEntry::Type::link && !resolve(i, 0))
                return malformed_at(index_.entries[i].path, "the link leads outside the bundle or in a loop");
        return std::move(index_);
    }

private:
    Status entry(const Json& e) {
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("type") ||
            !e["type"].is_string())
            return malformed("an entry without a path and a type");
        DeltaEntry out;
        out.path = e["path"].get<std::string>();
        // A view into out.path, valid until `out` is moved into the list at the end; the error
        // returns that use it all come before that move.
        const std::string_view path = out.path;
        if (!well_formed_path(path)) return malformed_at(path, "not a well-formed path");
        const std::string& type = e["type"].get_ref<const std::string&>();

        if (type == "dir") {
            if (!has_members(e, {"path", "type", "mode"})) return malformed_at(path, "not a folder's members");
            out.type = DeltaEntry::Type::dir;
            const auto mode = parse_mode(e["mode"]);
            if (!mode) return malformed_at(path, "the mode is not a number from 0 to 0777");
            out.mode = *mode;
        } else if (type == "link") {
            if (!has_members(e, {"path", "type", "target"}) || !e["target"].is_string())
                return malformed_at(path, "not a link's members");
            out.type = DeltaEntry::Type::link;
            out.target = e["target"].get<std::string>();
            // The target is handed to symlinkat as a C string, so a NUL would make a link other
            // than the one judged here. An absolute target names a place by the system's root, not
            // by the bundle. Dot segments are allowed; resolve judges where they lead.
            if (out.target.empty() || out.target.size() > kMaxPathBytes || out.target.starts_with('/') ||
                out.target.find('\0') != std::string::npos)
                return malformed_at(path, "the link's target is not a relative path");
        } else if (type == "file") {
            if (!has_members(e, {"path", "type", "mode", "size", "sha256", "source"}))
                return malformed_at(path, "not a file's members");
            out.type = DeltaEntry::Type::file;
            if (auto taken = file(e, out); !taken) return taken;
        } else {
            return malformed_at(path, "an entry of an unknown type");
        }

        // Its folder is a folder listed before it, which also keeps anything from lying below a
        // link or a file.
        if (const std::string_view parent = parent_of(path); !parent.empty()) {
            // Only earlier entries are in the map yet, so a parent listed later counts as absent.
            // make depends on this order, as it opens the parent folder before it creates the
            // entry.
            const auto it = by_path_.find(std::string(parent));
            if (it == by_path_.end() || index_.entries[it->second].type != DeltaEntry::Type::dir)
                return malformed_at(path, "not after a folder that holds it");
        }
        // The list's size before the push is the position this entry is about to get: the third
        // entry is stored under 2. emplace leaves an existing key alone and says so, which is how
        // a duplicate shows.
        if (!by_path_.emplace(out.path, index_.entries.size()).second) return malformed_at(path, "listed twice");
        index_.entries.push_back(std::move(out));
        return {};
    }

    // Fills the rest of a file's entry. The caller has already checked that exactly a file's
    // members are there; the shape of `source` is checked here, and its exact set of members
    // decides how the file will be made.
    Status file(const Json& e, DeltaEntry& out) {
        const std::string_view path = out.path;
        const auto mode = parse_mode(e["mode"]);
        if (!mode) return malformed_at(path, "the mode is not a number from 0 to 0777");
        out.mode = *mode;
        if (!e["size"].is_number_unsigned()) return malformed_at(path, "the size is not a number");
        out.size = e["size"].get<std::uint64_t>();
        // unpacked_bytes never passes the limit, so the subtraction cannot wrap, whereas adding a
        // huge size could. With a limit of 100 and 70 already taken, 30 more is accepted and 31
        // refused.
        if (out.size > kMaxUnpackedBytes - index_.unpacked_bytes) return malformed_at(path, "the files are too large");
        index_.unpacked_bytes += out.size;
        const auto digest = parse_sha256(e["sha256"]);
        if (!digest) return malformed_at(path, "the digest is not 64 lower-case hexadecimal digits");
        out.sha256 = *digest;

        const Json& source = e["source"];
        // Shared by copy and patch: both name a file of the running bundle and the digest it must
        // have. It writes to `out`, whose old digest the caller may read only after success.
        const auto old_file = [&](const Json& old_path, const Json& old_digest) -> Status {
            if (!old_path.is_string() || !well_formed_path(old_path.get_ref<const std::string&>()))
                return malformed_at(path, "the running file's path is not well formed");
            out.old_path = old_path.get<std::string>();
            const auto d = parse_sha256(old_digest);
            if (!d) return malformed_at(path, "the running file's digest is not 64 lower-case hexadecimal digits");
            out.old_sha256 = *d;
            return {};
        };
        if (has_members(source, {"copy", "sha256"})) {
            out.source = DeltaEntry::Source::copy;
            if (auto taken = old_file(source["copy"], source["sha256"]); !taken) return taken;
            // A copy changes no bytes, so the running file and the new one must have the same
            // digest.
            if (out.old_sha256 != out.sha256) return malformed_at(path, "a copy with another digest than its file's");
        } else if (has_members(source, {"patch", "old", "sha256"})) {
            out.source = DeltaEntry::Source::patch;
            if (auto taken = old_file(source["old"], source["sha256"]); !taken) return taken;
            // Bounds the new file; read_old bounds the old one by the same constant. Together they
            // keep within the window decode allows for a patch.
            if (out.size > kMaxPatchedFileBytes) return malformed_at(path, "too large a file for a patch");
            if (auto taken = blob(source["patch"], out); !taken) return taken;
        } else if (has_members(source, {"whole"})) {
            out.source = DeltaEntry::Source::whole;
            if (auto taken = blob(source["whole"], out); !taken) return taken;
        } else {
            return malformed_at(path, "a source of an unknown form");
        }
        return {};
    }

    Status blob(const Json& b, DeltaEntry& out) {
        if (!has_members(b, {"offset", "length"}) || !b["offset"].is_number_unsigned() ||
            !b["length"].is_number_unsigned())
            return malformed_at(out.path, "a blob is not an offset and a length");
        // The range is checked by subtraction, because offset + length could overflow. In a
        // payload of 500 bytes, offset 400 with length 100 fits exactly, while length 101 is
        // refused.
        const auto offset = b["offset"].get<std::uint64_t>(), length = b["length"].get<std::uint64_t>();
        // The shortest zstd frame is longer than nothing.
        if (length == 0 || offset > payload_size_ || length > payload_size_ - offset)
            return malformed_at(out.path, "a blob outside the payload");
        // From here on the offset counts from the start of the file, so the rebuild needs no
        // knowledge of where the payload begins: payload_at_ 1000 and offset 400 give 1400.
        out.blob = DeltaBlob{.offset = payload_at_ + offset, .length = length};
        return {};
    }

    // Where a link leads: an entry's path (or "" for the bundle folder) and how many segments
    // below it the target goes on where no entry lies. Links met on the way are followed as the
    // kernel will follow them once the bundle is made. Nothing when the target leaves the bundle,
    // loops or nests deeper than the kernel follows. Each link is followed once.
    struct Place {
        std::string at;
        std::uint32_t below = 0;
    };
    struct Resolution {
        // busy marks a link whose target is being walked at the moment; outside stands for every
        // refusal, loops and too deep chains included.
        enum State : std::uint8_t { unknown, busy, inside, outside } state = unknown;
        Place place;
    };

    // Walks the target segment by segment from the link's own folder. For "a/cur" with target
    // "../b/x/../y", where "b" is a folder and nothing is listed at "b/x": start at "a", up to "",
    // down to "b", `x` makes below 1, ".." makes it 0, `y` makes it 1. The result is "b" with
    // below 1, which is inside.
    std::optional<Place> resolve(std::size_t link, int depth) {
        if (const auto& known = resolved_[link]; known.state != Resolution::unknown) {
            if (known.state == Resolution::inside) return known.place;
            return std::nullopt;  // refused, or a loop back to a link being followed
        }
        // read starts each link at depth 0 and each link met on the way adds one. The cap also
        // bounds how deep this function calls itself.
        if (depth > kMaxLinkHops) return std::nullopt;
        // Set before the walk, so that a way back to this link is seen as a loop. With `a` leading
        // to `b` and `b` to `a`, the walk from `b` finds `a` busy and gives nothing, which refuses
        // both.
        resolved_[link].state = Resolution::busy;
        const DeltaEntry& e = index_.entries[link];
        std::optional<Place> place = Place{.at = std::string(parent_of(e.path)), .below = 0};
        for (const auto part : segments(e.target)) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                // Steps up through names that no entry has before it touches `at`; the two numbers
                // together say where the walk stands.
                if (place->below > 0) {
                    --place->below;
                } else if (place->at.empty()) {
                    // Already at the bundle folder, so one more step up leaves the bundle, even if
                    // later segments would lead back in.
                    place.reset();
                    break;
                } else {
                    place->at = std::string(parent_of(place->at));
                }
                continue;
            }
            // An entry needs a listed folder above it, so nothing below an unlisted name can be an
            // entry. Counting the depth is enough here, and no lookup is made.
            if (place->below > 0) {
                ++place->below;
                continue;
            }
            std::string next = place->at.empty() ? std::string(part) : place->at + "/" + std::string(part);
            const auto it = by_path_.find(next);
            if (it == by_path_.end()) {
                ++place->below;
                continue;
            }
            place->at = std::move(next);
            if (index_.entries[it->second].type == DeltaEntry::Type::link) {
                // The walk goes on from where this link leads, not from the folder it lies in. If
                // "L" leads to "Versions/A", then "L/.." is "Versions". A link as the last segment
                // is followed too, so a chain of links is judged to its end.
                place = resolve(it->second, depth + 1);
                if (!place) break;
            }
        }
        resolved_[link] = place ? Resolution{.state = Resolution::inside, .place = *place}
                                : Resolution{.state = Resolution::outside, .place = {}};
        return place;
    }

    std::uint64_t payload_at_, payload_size_;
    DeltaIndex index_;
    // From an entry's path to its position in index_.entries. Positions stay valid while the list
    // grows, and they also index resolved_.
    std::unordered_map<std::string, std::size_t> by_path_;
    std::vector<Resolution> resolved_;
};

// ---------------------------------------------------------------------------------------------
// The rebuild.

struct ZstdDCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// What opening a path below a folder found: the descriptor, or the errno value that stopped it.
struct Opened {
    Fd fd;
    int error = 0;
};

// Opens `path` below the folder open as `root` one segment at a time, following no link: every
// segment but the last must be a folder, the last one is opened with `flags`.
Opened open_below(int root, std::string_view path, int flags) {
    Opened out;
    // Starts from a duplicate, so that the result owns its descriptor and the caller's `root` is
    // never replaced or closed by the walk.
    out.fd.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!out.fd.valid()) {
        out.error = errno;
        return out;
    }
    // An empty path means the root folder itself, as parent_of gives it for a top-level entry.
    // segments would make one empty name of it, which openat cannot open.
    if (path.empty()) return out;
    const auto parts = segments(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name(parts[i]);
        const int f = i + 1 < parts.size() ? O_RDONLY | O_DIRECTORY : flags;
        Fd next(::openat(out.fd.get(), name.c_str(), f | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // errno is saved before the descriptor is reset, since closing may change it.
            out.error = errno;
            out.fd.reset();
            return out;
        }
        out.fd = std::move(next);
    }
    return out;
}

// Makes the entries of one index below new_root. The three descriptors are borrowed and must stay
// open as long as the object is used. make is called for every entry in the index's order, then
// set_folder_modes once.
class Rebuilder {
public:
    Rebuilder(int delta_fd, int old_root, int new_root) : delta_(delta_fd), old_root_(old_root), new_root_(new_root) {}

    // Creates one entry relative to its parent's descriptor. mkdirat, symlinkat and O_EXCL all
    // fail when the name exists, so nothing already there is overwritten.
    Status make(const DeltaEntry& e) {
        Opened parent = open_below(new_root_, parent_of(e.path), O_RDONLY | O_DIRECTORY);
        if (!parent.fd.valid()) return failed(e.path, "its folder: " + os_error_text(parent.error));
        const std::string name(name_of(e.path));
        switch (e.type) {
            case DeltaEntry::Type::dir:
                // Filled with the owner's rights; its own mode comes once everything is in it.
                if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0) return failed(e.path, last_os_error());
                return {};
            case DeltaEntry::Type::link:
                if (::symlinkat(e.target.c_str(), parent.fd.get(), name.c_str()) != 0)
                    return failed(e.path, last_os_error());
                return {};
            case DeltaEntry::Type::file:
                break;
        }
        // Opened for reading too, because check_written reads through the same descriptor. The
        // owner-only mode holds until the contents have been checked.
        Fd out(::openat(parent.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return failed(e.path, last_os_error());
        Status made = e.source == DeltaEntry::Source::copy ? copy(e, out.get()) : decode(e, out.get());
        if (!made) return made;
        if (auto checked = check_written(e, out.get()); !checked) return checked;
        // Set with fchmod, which the process's umask does not alter, unlike a mode given to
        // openat. The file is open already, so a read-only mode does not hinder the writing.
        if (::fchmod(out.get(), static_cast<mode_t>(e.mode)) != 0) return failed(e.path, last_os_error());
        return {};
    }

    // Deepest first: a folder is still the owner's to enter while what it holds gets its mode.
    Status set_folder_modes(const DeltaIndex& index) {
        // Parents are listed before what they hold, so the reverse order reaches the inner folders
        // first. Were "Contents" given mode 0600 first, an ordinary user could no longer pass
        // through it to open "Contents/MacOS".
        for (auto it = index.entries.rbegin(); it != index.entries.rend(); ++it) {
            if (it->type != DeltaEntry::Type::dir) continue;
            Opened dir = open_below(new_root_, it->path, O_RDONLY | O_DIRECTORY);
            if (!dir.fd.valid()) return failed(it->path, os_error_text(dir.error));
            if (::fchmod(dir.fd.get(), static_cast<mode_t>(it->mode)) != 0) return failed(it->path, last_os_error());
        }
        return {};
    }

private:
    // The running bundle's file `path`, a regular file reached through folders only.
    Result<Fd> open_old(std::string_view path) {
        // Non-blocking, so that a FIFO put in its place cannot hold the open.
        Opened old = open_below(old_root_, path, O_RDONLY | O_NONBLOCK);
        if (!old.fd.valid()) {
            // These values mean that the running bundle looks different: a name is missing, a
            // folder on the way is something else, a link was met and not followed, or the name is
            // a special file. Other values, such as a refused permission, say nothing about the
            // bundle's contents and are reported as a plain failure.
            const int err = old.error;
            if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO)
                return old_mismatch(path, "not a file of the running bundle (" + os_error_text(err) + ")");
            return failed(path, os_error_text(err));
        }
        // Asks the open descriptor, not the path, so the kind checked belongs to the very file
        // that is read afterwards.
        struct stat st {};
        if (::fstat(old.fd.get(), &st) != 0) return failed(path, last_os_error());
        if (!S_ISREG(st.st_mode)) return old_mismatch(path, "not a regular file in the running bundle");
        return std::move(old.fd);
    }

    // Hashes the running file while writing it out, in one pass. Whether it was the right file is
    // known only at the end, so bytes of a wrong file may already be in `out` when this fails.
    Status copy(const DeltaEntry& e, int out) {
        auto old = open_old(e.old_path);
        if (!old) return fail(std::move(old.error()));
        Sha256 hash;
        std::vector<char> buffer(kCopyPiece);
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(old->get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(e.old_path, last_os_error());
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // Checked before the piece is written, so `out` never gets more than the listed size,
            // even when the running file keeps growing.
            if (total > e.size) return old_mismatch(e.old_path, "larger than the file it was made from");
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (auto w = write_all(out, buffer.data(), static_cast<std::size_t>(n), e.path); !w) return w;
        }
        if (total != e.size || hash.finish() != e.old_sha256)
            return old_mismatch(e.old_path, "not the file the delta was made from");
        return {};
    }

    // The running file a patch was made against, whole in memory: the decoder's dictionary.
    Result<std::vector<char>> read_old(std::string_view path, const Sha256Digest& expected) {
        auto old = open_old(path);
        if (!old) return fail(std::move(old.error()));
        struct stat st {};
        if (::fstat(old->get(), &st) != 0) return failed(path, last_os_error());
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The size is bounded before the buffer is allocated, as the whole file is held in memory.
        if (size > kMaxPatchedFileBytes) return old_mismatch(path, "larger than any file a patch is made against");
        std::vector<char> bytes(static_cast<std::size_t>(size));
        const ssize_t got = pread_full(old->get(), bytes.data(), bytes.size(), 0);
        if (got < 0) return failed(path, last_os_error());
        // The file may have become shorter since fstat. The buffer is cut to what was really read,
        // and the digest then decides.
        bytes.resize(static_cast<std::size_t>(got));
        if (sha256(std::string_view(bytes.data(), bytes.size())) != expected)
            return old_mismatch(path, "not the file the delta was made from");
        return bytes;
    }

    // Makes a file from its blob, for both patch and whole; a patch differs only in its dictionary
    // and its larger window. The frame's header is checked first, then the blob is streamed
    // through the decoder, hashed and written piece by piece.
    Status decode(const DeltaEntry& e, int out) {
        // ZSTD_DCtx_refPrefix keeps a reference to these bytes and does not copy them, so they
        // must stay unchanged until the frame is decoded. Stays empty for a whole file.
        std::vector<char> dictionary;
        if (e.source == DeltaEntry::Source::patch) {
            auto old = read_old(e.old_path, e.old_sha256);
            if (!old) return fail(std::move(old.error()));
            dictionary = std::move(*old);
        }
        // The frame must name its size, so that the decoder's buffer is bounded by the listed
        // size, not by whatever window the frame asks for.
        char head[kFrameHeaderMaxBytes];
        // Reads no further than the blob, so a very short one is not judged by the bytes of
        // whatever follows it.
        const ssize_t head_size =
            pread_full(delta_, head, std::min<std::uint64_t>(sizeof head, e.blob.length), e.blob.offset);
        if (head_size < 0) return failed(e.path, "the delta: " + last_os_error());
        const unsigned long long named = ZSTD_getFrameContentSize(head, static_cast<std::size_t>(head_size));
        if (named == ZSTD_CONTENTSIZE_ERROR) return failed(e.path, "its blob is no zstd frame");
        if (named == ZSTD_CONTENTSIZE_UNKNOWN) return failed(e.path, "its zstd frame does not name its size");
        // Tells a wrong size before anything is decoded or written. The count kept while decoding
        // still guards against output that does not match the header.
        if (named != e.size) return result_mismatch(e.path, "its zstd frame names another size");

        const std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> dctx(ZSTD_createDCtx());
        if (!dctx) return failed(e.path, "no zstd decoder");
        // The decoder refuses a frame whose window is above this limit. A patch can need more than
        // the default, because its window must reach back over the old file as well as the new
        // one.
        const int window_log = e.source == DeltaEntry::Source::patch ? kPatchWindowLog : kWholeWindowLog;
        if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window_log)))
            return failed(e.path, "the zstd decoder's window");
        if (e.source == DeltaEntry::Source::patch &&
            ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), dictionary.data(), dictionary.size())))
            return failed(e.path, "the zstd decoder's dictionary");

        std::vector<char> in(ZSTD_DStreamInSize()), outbuf(ZSTD_DStreamOutSize());
        // `at` and `left` follow the compressed bytes in the delta, `written` the decoded bytes in
        // the new file. `at` plus `left` stays at the blob's end.
        std::uint64_t at = e.blob.offset, left = e.blob.length, written = 0;
        ZSTD_inBuffer input{in.data(), 0, 0};
        Sha256 hash;
        for (;;) {
            // Refills only once the decoder has taken everything, since a new piece overwrites the
            // buffer. `left` keeps the read from running into the next blob.
            if (input.pos == input.size && left > 0) {
                const ssize_t n = pread_full(delta_, in.data(), std::min<std::uint64_t>(in.size(), left), at);
                if (n < 0) return failed(e.path, "the delta: " + last_os_error());
                if (n == 0) return failed(e.path, "the delta ends inside its blob");
                at += static_cast<std::uint64_t>(n);
                left -= static_cast<std::uint64_t>(n);
                input = ZSTD_inBuffer{in.data(), static_cast<std::size_t>(n), 0};
            }
            ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
            // Returns 0 once the frame is complete and all its output has been handed over. Any
            // other value that is not an error means there is more to do, either with more input
            // or with more room for output.
            const std::size_t rc = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(rc)) return failed(e.path, std::string("zstd: ") + ZSTD_getErrorName(rc));
            // `written` is at most e.size, so the subtraction cannot wrap. With a size of 10 and 8
            // written, 2 more bytes pass and 3 are refused, before they reach the file.
            if (output.pos > e.size - written) return result_mismatch(e.path, "longer than listed");
            hash.update(std::string_view(outbuf.data(), output.pos));
            if (auto w = write_all(out, outbuf.data(), output.pos, e.path); !w) return w;
            written += output.pos;
            if (rc == 0) {
                // One frame a blob, and nothing after it.
                if (input.pos != input.size || left > 0) return failed(e.path, "bytes after its zstd frame");
                break;
            }
            // All input taken and the output not filled: the decoder waits for bytes there are none of.
            if (input.pos == input.size && left == 0 && output.pos < output.size)
                return failed(e.path, "its zstd frame is cut short");
        }
        if (written != e.size || hash.finish() != e.sha256) return result_mismatch(e.path, "not the listed bytes");
        return {};
    }

    // What the disk now holds, read back through the file's own descriptor.
    Status check_written(const DeltaEntry& e, int fd) {
        // Runs after either way of making a file and compares with the new file's size and digest.
        // A fault between the decoder's buffer and the file shows here, where the hash taken while
        // decoding could not see it.
        Sha256 hash;
        std::vector<char> buffer(kCopyPiece);
        std::uint64_t total = 0;
        for (;;) {
            // `total` is also the offset of the next read. A plain read would begin where the
            // writing stopped, at the end of the file.
            const ssize_t n = pread_full(fd, buffer.data(), buffer.size(), total);
            if (n < 0) return failed(e.path, "reading back: " + last_os_error());
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (total > e.size) return result_mismatch(e.path, "longer than listed on the disk");
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        if (total != e.size) return result_mismatch(e.path, "shorter than listed on the disk");
        if (hash.finish() != e.sha256) return result_mismatch(e.path, "another digest on the disk");
        return {};
    }

    int delta_, old_root_, new_root_;
};

}  // namespace

// The file is kDeltaMagic, a decimal length with a line break, the JSON index of that length, then
// the payload to the end. If the magic took 10 bytes and "2048" followed, the line break would be
// at 14, the index at 15 and the payload at 2063. `file_size` must be the size of the file behind
// `fd`, as blobs are bounded by it.
Result<DeltaIndex> read_delta_index(int fd, std::uint64_t file_size) {
    // The magic line and the length line fit in this, with room to find the length line's end.
    char head[64] = {};
    const ssize_t got = pread_full(fd, head, sizeof head, 0);
    if (got < 0) return fail(Reason::delta_failed, std::string(kDeltaFailed), "reading the delta: " + last_os_error());
    const std::string_view text(head, static_cast<std::size_t>(got));
    if (!text.starts_with(kDeltaMagic)) return malformed("not a delta of this format");
    const std::size_t end = text.find('\n', kDeltaMagic.size());
    if (end == std::string_view::npos) return malformed("no length line");
    const auto length = parse_decimal(text.substr(kDeltaMagic.size(), end - kDeltaMagic.size()));
    if (!length || *length == 0 || *length > kMaxIndexBytes) return malformed("the length line is not a length");
    const std::uint64_t index_at = end + 1;
    // Compared by subtraction after index_at is known to fit. Only a length that passes both this
    // and kMaxIndexBytes leads to an allocation.
    if (file_size < index_at || *length > file_size - index_at) return malformed("the index passes the file's end");

    std::string index_text(static_cast<std::size_t>(*length), '\0');
    const ssize_t index_read = pread_full(fd, index_text.data(), index_text.size(), index_at);
    if (index_read < 0)
        return fail(Reason::delta_failed, std::string(kDeltaFailed), "reading the delta: " + last_os_error());
    // A short read means the file holds less than `file_size` claimed, for example because it was
    // cut in the meantime.
    if (static_cast<std::uint64_t>(index_read) != *length) return malformed("the index passes the file's end");
    // With exceptions off, bad JSON comes back as a discarded value, so it is reported like any
    // other malformed delta.
    const Json doc = Json::parse(index_text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return malformed("the index is not JSON");
    const std::uint64_t payload_at = index_at + *length;
    return IndexReader(payload_at, file_size - payload_at).read(doc);
}

// Needs an index from read_delta_index for the same `fd`. It stops at the first failure and leaves
// at `target` what was made so far. index.removed is not consulted: the new bundle is built from
// nothing, so an old file without an entry is simply not in it.
Status rebuild_from_delta(int fd, const DeltaIndex& index, const fs::path& old_bundle, const fs::path& target) {
    const Fd old_root(::open(old_bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!old_root.valid()) return failed(old_bundle.string(), last_os_error());
    // Fails when `target` exists, so the result never mixes with earlier contents. The owner's
    // full rights are needed until every entry is made.
    if (::mkdir(target.c_str(), 0700) != 0) return failed(target.string(), last_os_error());
    const Fd new_root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!new_root.valid()) return failed(target.string(), last_os_error());
    Rebuilder rebuilder(fd, old_root.get(), new_root.get());
    for (const DeltaEntry& e : index.entries)
        if (auto made = rebuilder.make(e); !made) return made;
    if (auto modes = rebuilder.set_folder_modes(index); !modes) return modes;
    // The bundle folder is no entry of the index, so set_folder_modes does not reach it. Its mode
    // comes last, when nothing more has to be opened through it.
    if (::fchmod(new_root.get(), static_cast<mode_t>(index.mode)) != 0) return failed(target.string(), last_os_error());
    return {};
}

}  // namespace tarnik
