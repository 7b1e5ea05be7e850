#include "update/archive_listing.hpp"

#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "support/os_error.hpp"
#include "support/utf8.hpp"
#include "update/place.hpp"

namespace tarnik {

namespace {

constexpr std::size_t kBlock = 512;
// A long name, long link or extended header bigger than this is no archive of ours; it would
// only make the listing hold that much memory.
constexpr std::uint64_t kMaxMetaBytes = 64 * 1024;
// Longer paths cannot be created by tar on either system (PATH_MAX).
constexpr std::size_t kMaxNameBytes = 4096;
// The listing keeps every name; this bounds its memory for an archive of countless empty entries.
constexpr std::uint64_t kMaxEntries = 250'000;
// As the kernel's ELOOP limit: a chain of links longer than this does not resolve.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kShownNameBytes = 200;
// Far beyond any cap; keeps a size padded to whole blocks from overflowing.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 62;

// ---------------------------------------------------------------------------------------------
// The decompressed stream.

enum class Pull { ok, end, damaged, too_large };

// Inflates the gzip file at `fd` from offset 0 with pread, member after member as gzip does, and
// counts every byte it hands out against `max_out` (which `allow` raises).
class GzipStream {
public:
    GzipStream(int fd, std::uint64_t max_out) : fd_(fd), max_out_(max_out), in_(64 * 1024) {
        z_.next_in = in_.data();
        z_.avail_in = 0;
        ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipStream() {
        if (ready_) inflateEnd(&z_);
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    void allow(std::uint64_t more) {
        if (__builtin_add_overflow(max_out_, more, &max_out_)) max_out_ = std::numeric_limits<std::uint64_t>::max();
    }

    // Up to `n` bytes into `out`; fewer only at the clean end of the last member (Pull::end).
    Pull pull(std::uint8_t* out, std::size_t n, std::size_t& got) {
        got = 0;
        if (!ready_) return Pull::damaged;
        while (got < n) {
            if (z_.avail_in == 0 && !file_end_ && !refill()) return Pull::damaged;
            if (member_done_) {
                // Bytes after a member must be another member, as gzip -d reads them.
                if (z_.avail_in == 0) return Pull::end;
                if (inflateReset(&z_) != Z_OK) return Pull::damaged;
                member_done_ = false;
            }
            // One byte beyond the cap is enough to know it was passed.
            const std::uint64_t room = max_out_ - total_out_;
            const std::size_t want = room >= n - got ? n - got : static_cast<std::size_t>(room) + 1;
            z_.next_out = out + got;
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(want, std::numeric_limits<uInt>::max()));
            const uInt before_in = z_.avail_in, before_out = z_.avail_out;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t made = before_out - z_.avail_out;
            got += made;
            total_out_ += made;
            if (total_out_ > max_out_) return Pull::too_large;
            if (rc == Z_STREAM_END) {
                member_done_ = true;
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) return Pull::damaged;
            // No progress with all input used: the file ends inside a member.
            if (made == 0 && z_.avail_in == before_in && z_.avail_in == 0 && file_end_) return Pull::damaged;
        }
        return Pull::ok;
    }

    // Exactly `n` bytes; `eof` only when the stream ended cleanly before the first of them.
    enum class Read { ok, eof, damaged, too_large };
    Read read(std::uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        switch (pull(out, n, got)) {
            case Pull::ok:
                return Read::ok;
            case Pull::end:
                return got == 0 ? Read::eof : Read::damaged;
            case Pull::too_large:
                return Read::too_large;
            case Pull::damaged:
                break;
        }
        return Read::damaged;
    }

    Read skip(std::uint64_t n) {
        while (n > 0) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch_.size()));
            const Read r = read(scratch_.data(), part);
            if (r == Read::eof) return Read::damaged;
            if (r != Read::ok) return r;
            n -= part;
        }
        return Read::ok;
    }

    // Reads what follows the archive's end, so that a damaged or cut-off tail is found as tar's
    // gzip would find it.
    Read drain() {
        for (;;) {
            std::size_t got = 0;
            switch (pull(scratch_.data(), scratch_.size(), got)) {
                case Pull::ok:
                    continue;
                case Pull::end:
                    return Read::ok;
                case Pull::too_large:
                    return Read::too_large;
                case Pull::damaged:
                    return Read::damaged;
            }
        }
    }

private:
    bool refill() {
        for (;;) {
            const ssize_t n = ::pread(fd_, in_.data(), in_.size(), static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) file_end_ = true;
            offset_ += static_cast<std::uint64_t>(n);
            z_.next_in = in_.data();
            z_.avail_in = static_cast<uInt>(n);
            return true;
        }
    }

    int fd_;
    std::uint64_t max_out_;
    std::vector<Bytef> in_;
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(64 * 1024);  // off the stack of a worker thread
    z_stream z_{};
    bool ready_ = false;
    bool file_end_ = false;
    bool member_done_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t total_out_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Header fields.

using Block = std::array<std::uint8_t, kBlock>;

std::string_view field(const Block& b, std::size_t at, std::size_t size) {
    return {reinterpret_cast<const char*>(b.data()) + at, size};
}

// A NUL-terminated text field (or one that fills its width).
std::string_view text_field(const Block& b, std::size_t at, std::size_t size) {
    std::string_view f = field(b, at, size);
    return f.substr(0, std::min(f.find('\0'), f.size()));
}

// Octal as tar writes it: leading spaces, at least one digit, then only NULs and spaces.
std::optional<std::uint64_t> parse_octal(std::string_view f) {
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    const std::size_t digits_from = i;
    std::uint64_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
        v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
    }
    if (i == digits_from) return std::nullopt;
    for (; i < f.size(); ++i)
        if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
    return v;
}

// A size field: octal, or GNU's base-256 for sizes past 8 GiB (positive values only).
std::optional<std::uint64_t> parse_size_field(std::string_view f) {
    const auto lead = static_cast<std::uint8_t>(f[0]);
    if ((lead & 0x80) == 0) return parse_octal(f);
    if (lead != 0x80) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
        v = (v << 8) | static_cast<std::uint8_t>(f[i]);
    }
    return v;
}

// Decimal as pax records give numbers: digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_zero_block(const Block& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// Historic tars summed signed bytes; tar accepts either sum.
bool checksum_matches(const Block& b) {
    const auto stored = parse_octal(field(b, 148, 8));
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Keys that would make an entry a sparse file (with a name, size and layout of its own) or a
// piece of a multi-volume set, under GNU tar or libarchive.
bool is_sparse_or_volume_key(std::string_view key) {
    return key.starts_with("GNU.sparse.") || key.starts_with("GNU.volume.") || key == "SCHILY.realsize" ||
           key == "SUN.holesdata";
}

// ---------------------------------------------------------------------------------------------
// Texts.

// A name as it may be shown: valid UTF-8, control characters replaced, at most 200 bytes.
std::string shown_name(std::string_view raw) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const Utf8Step step = utf8_step(raw, i);
        const bool control = step.valid && (step.code_point < 0x20 || step.code_point == 0x7F);
        const std::string_view piece = step.valid && !control ? raw.substr(i, step.length) : kReplacement;
        i += step.length;
        const std::size_t room = kShownNameBytes - (i < raw.size() ? kEllipsis.size() : 0);
        if (out.size() + piece.size() > room) {
            out += kEllipsis;
            break;
        }
        out += piece;
    }
    return out;
}

std::unexpected<Failure> refuse(Reason reason, std::string_view text, std::string_view raw_name) {
    if (raw_name.empty()) {
        std::string_view bare = text;
        if (bare.ends_with(": ")) bare.remove_suffix(2);
        return fail(reason, std::string(bare));
    }
    return fail(reason, std::string(text) + shown_name(raw_name));
}

std::unexpected<Failure> damaged() { return fail(Reason::install_unreadable_listing, std::string(kListingDamaged)); }
std::unexpected<Failure> too_large() { return fail(Reason::install_too_large_unpacked, std::string(kListingTooLarge)); }

std::unexpected<Failure> read_failure(GzipStream::Read r) {
    return r == GzipStream::Read::too_large ? too_large() : damaged();
}

// ---------------------------------------------------------------------------------------------
// Paths.

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t slash = std::min(path.find('/', i), path.size());
        parts.push_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return parts;
}

std::string join_path(std::span<const std::string_view> parts) {
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

enum class Kind { file, directory, symlink, hardlink };

struct Entry {
    Kind kind;
    std::string path;    // normalized: no empty, "." or ".." segments
    std::string target;  // a symbolic link's target, as stored
};

// The entries' paths as a tree of segments, one node per folder or name. Links are followed on
// it in steps of one segment, so no path is ever rebuilt as text.
class PathTree {
public:
    static constexpr std::uint32_t kRoot = 0;
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    PathTree() { nodes_.push_back({kRoot, kNone}); }

    std::uint32_t parent(std::uint32_t node) const { return nodes_[node].parent; }
    std::uint32_t entry(std::uint32_t node) const { return nodes_[node].entry; }
    void set_entry(std::uint32_t node, std::uint32_t e) { nodes_[node].entry = e; }
    std::size_t size() const { return nodes_.size(); }

    std::uint32_t find(std::uint32_t at, std::string_view name) const {
        const auto it = children_.find(Key{at, name});
        return it == children_.end() ? kNone : it->second;
    }
    // `name` must outlive the tree.
    std::uint32_t child(std::uint32_t at, std::string_view name) {
        const auto [it, added] = children_.try_emplace(Key{at, name}, static_cast<std::uint32_t>(nodes_.size()));
        if (added) nodes_.push_back({at, kNone});
        return it->second;
    }

private:
    struct Node {
        std::uint32_t parent;
        std::uint32_t entry;
    };
    struct Key {
        std::uint32_t parent;
        std::string_view name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::string_view>{}(k.name) * 31 + k.parent; }
    };
    std::vector<Node> nodes_;
    std::unordered_map<Key, std::uint32_t, KeyHash> children_;
};

// Whether a link's target, taken lexically from the folder that holds the link, stays inside the
// bundle (the first segment of `link_path`).
bool lexically_inside(std::string_view link_path, std::string_view target) {
    // Segments below the bundle of the link's folder; a link is never the bundle itself.
    std::size_t depth = static_cast<std::size_t>(std::count(link_path.begin(), link_path.end(), '/')) - 1;
    for (const auto part : split_path(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;  // above the bundle itself
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The listing.

// What the headers before an entry (GNU long names, a pax extended header) say about it.
struct Pending {
    std::optional<std::string> long_name, long_link;
    bool extended = false;
    std::optional<std::string> pax_path, pax_link;
    std::optional<std::uint64_t> pax_size;
    bool sparse = false;
    bool any() const { return long_name || long_link || extended; }
};

// The records of a pax header ("<length> <key>=<value>\n"), each handed to `take`, which may
// refuse; nothing when the records are malformed.
template <class Take>
std::optional<Status> parse_pax_records(std::string_view data, Take&& take) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t i = pos;
        while (i < data.size() && i - pos < 8 && data[i] >= '0' && data[i] <= '9') ++i;
        if (i == pos || data[pos] == '0' || i >= data.size() || data[i] != ' ') return std::nullopt;
        const auto length = parse_decimal(data.substr(pos, i - pos));
        if (!length || *length > data.size() - pos || *length < i - pos + 3) return std::nullopt;
        const std::string_view record = data.substr(pos, static_cast<std::size_t>(*length));
        if (record.back() != '\n') return std::nullopt;
        const std::string_view body = record.substr(i - pos + 1, record.size() - (i - pos + 1) - 1);
        const std::size_t eq = body.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        if (auto taken = take(body.substr(0, eq), body.substr(eq + 1)); !taken) return taken;
        pos += record.size();
    }
    return Status{};
}

class ListingReader {
public:
    ListingReader(int fd, std::uint64_t max_unpacked) : in_(fd, max_unpacked), max_unpacked_(max_unpacked) {
        in_.allow(kTarStructureBytes);
    }

    Result<ArchiveListing> run() {
        for (;;) {
            Block block;
            if (const auto r = in_.read(block.data(), kBlock); r != GzipStream::Read::ok) return read_failure(r);
            if (is_zero_block(block)) {
                if (pending_.any()) return damaged();
                // The end: a second zero block, or the end of the stream after the first.
                const auto r = in_.read(block.data(), kBlock);
                if (r == GzipStream::Read::ok && !is_zero_block(block)) return damaged();
                if (r != GzipStream::Read::ok && r != GzipStream::Read::eof) return read_failure(r);
                if (r == GzipStream::Read::ok) {
                    if (const auto rest = in_.drain(); rest != GzipStream::Read::ok) return read_failure(rest);
                }
                return finish();
            }
            if (auto step = header(block); !step) return std::unexpected(std::move(step.error()));
        }
    }

private:
    Status header(const Block& b) {
        if (!checksum_matches(b)) return damaged();
        const std::string_view magic = field(b, 257, 8);
        const bool posix = magic == std::string_view(
                                        "ustar\0"
                                        "00",
                                        8);
        const bool gnu = magic == std::string_view("ustar  \0", 8);
        if (!posix && !gnu) return damaged();
        const auto size = parse_size_field(field(b, 124, 12));
        if (!size) return damaged();
        const char type = static_cast<char>(b[156]);
        switch (type) {
            case 'L':
            case 'K': {
                auto& slot = type == 'L' ? pending_.long_name : pending_.long_link;
                if (slot || *size > kMaxMetaBytes) return damaged();
                auto data = read_data(*size);
                if (!data) return std::unexpected(std::move(data.error()));
                // The name is stored with its terminating NUL.
                while (!data->empty() && data->back() == '\0') data->pop_back();
                slot = std::move(*data);
                return {};
            }
            case 'x': {
                if (pending_.extended || *size > kMaxMetaBytes) return damaged();
                pending_.extended = true;
                auto data = read_data(*size);
                if (!data) return std::unexpected(std::move(data.error()));
                auto parsed = parse_pax_records(*data, [&](std::string_view key, std::string_view value) -> Status {
                    if (is_sparse_or_volume_key(key)) pending_.sparse = true;
                    std::optional<std::string>* text = key == "path"       ? &pending_.pax_path
                                                       : key == "linkpath" ? &pending_.pax_link
                                                                           : nullptr;
                    // An empty value would undo a field, which tars do not agree on.
                    if ((text || key == "size") && value.empty()) return damaged();
                    if (text) {
                        if (*text) return damaged();
                        *text = std::string(value);
                    } else if (key == "size") {
                        if (pending_.pax_size) return damaged();
                        pending_.pax_size = parse_decimal(value);
                        if (!pending_.pax_size) return damaged();
                    }
                    return {};
                });
                if (!parsed) return damaged();
                return *parsed;
            }
            case 'g': {
                // Global keywords apply to every later entry under GNU tar but are ignored by
                // libarchive: any that would change a name, a link or a size is refused.
                if (pending_.any() || *size > kMaxMetaBytes) return damaged();
                auto data = read_data(*size);
                if (!data) return std::unexpected(std::move(data.error()));
                const std::string_view name = text_field(b, 0, 100);
                auto parsed = parse_pax_records(*data, [&](std::string_view key, std::string_view) -> Status {
                    if (key == "path" || key == "linkpath" || key == "size" || is_sparse_or_volume_key(key))
                        return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
                    return {};
                });
                if (!parsed) return damaged();
                return *parsed;
            }
            default:
                return entry(b, type, *size, posix);
        }
    }

    Result<std::string> read_data(std::uint64_t size) {
        std::string data(static_cast<std::size_t>(size), '\0');
        if (const auto r = in_.read(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
            r != GzipStream::Read::ok)
            return read_failure(r);
        if (const auto r = in_.skip(padded(size) - size); r != GzipStream::Read::ok) return read_failure(r);
        return data;
    }

    Status entry(const Block& b, char type, std::uint64_t header_size, bool posix) {
        Pending meta = std::move(pending_);
        pending_ = Pending{};
        if (meta.pax_path && meta.long_name) return damaged();
        if (meta.pax_link && meta.long_link) return damaged();
        std::string name;
        if (meta.pax_path)
            name = std::move(*meta.pax_path);
        else if (meta.long_name)
            name = std::move(*meta.long_name);
        else if (posix && b[345] != 0)
            name = std::string(text_field(b, 345, 155)) + "/" + std::string(text_field(b, 0, 100));
        else
            name = std::string(text_field(b, 0, 100));
        const std::string link = meta.pax_link    ? std::move(*meta.pax_link)
                                 : meta.long_link ? std::move(*meta.long_link)
                                                  : std::string(text_field(b, 157, 100));
        const std::uint64_t size = meta.pax_size.value_or(header_size);

        if (++listing_.entries > kMaxEntries) return too_large();
        in_.allow(kTarStructureBytesPerEntry);
        Kind kind;
        switch (type) {
            case '0':
            case '\0':
                kind = Kind::file;
                break;
            case '5':
                kind = Kind::directory;
                break;
            case '2':
                kind = Kind::symlink;
                break;
            case '1':
                kind = Kind::hardlink;
                break;
            default:
                return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
        }
        if (meta.sparse) return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
        const auto mode = parse_octal(field(b, 100, 8));
        if (!mode) return damaged();
        if ((*mode & 07000) != 0) return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
        // Only files carry data: tars disagree on whether a folder's or link's size is skipped.
        if (kind != Kind::file && size != 0)
            return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);

        auto path = bundle_path(name, kind == Kind::directory);
        if (!path) return std::unexpected(std::move(path.error()));

        switch (kind) {
            case Kind::file:
                if (size > max_unpacked_ - listing_.unpacked_bytes || size > kMaxFileBytes) return too_large();
                listing_.unpacked_bytes += size;
                if (const auto r = in_.skip(padded(size)); r != GzipStream::Read::ok) return read_failure(r);
                break;
            case Kind::directory:
                break;
            case Kind::symlink:
                if (link.empty() || link.find('\0') != std::string::npos)
                    return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
                if (link.starts_with('/') || !lexically_inside(*path, link))
                    return refuse(Reason::install_outside_bundle, kListingOutsideBundle, name);
                break;
            case Kind::hardlink: {
                // A hard link names an earlier member, from the top of the archive.
                const auto to = normal_path(link);
                const std::uint32_t node = to ? find(*to) : PathTree::kNone;
                const std::uint32_t target = node == PathTree::kNone ? PathTree::kNone : tree_.entry(node);
                if (target == PathTree::kNone ||
                    (entries_[target].kind != Kind::file && entries_[target].kind != Kind::hardlink))
                    return refuse(Reason::install_outside_bundle, kListingOutsideBundle, name);
                break;
            }
        }
        const auto index = static_cast<std::uint32_t>(entries_.size());
        Entry& e = entries_.emplace_back(Entry{kind, std::move(*path), kind == Kind::symlink ? link : std::string()});
        std::uint32_t node = PathTree::kRoot;
        for (const auto part : split_path(e.path)) node = tree_.child(node, part);
        if (tree_.entry(node) != PathTree::kNone)
            return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
        tree_.set_entry(node, index);
        nodes_.push_back(node);
        return {};
    }

    std::uint32_t find(std::string_view path) const {
        std::uint32_t node = PathTree::kRoot;
        for (const auto part : split_path(path)) {
            node = tree_.find(node, part);
            if (node == PathTree::kNone) break;
        }
        return node;
    }

    // The name with "." and empty segments dropped; nothing for an empty, absolute or NUL-holding
    // name or one with a ".." segment.
    static std::optional<std::string> normal_path(std::string_view name) {
        if (name.empty() || name.starts_with('/') || name.find('\0') != std::string_view::npos) return std::nullopt;
        std::vector<std::string_view> parts;
        for (const auto part : split_path(name)) {
            if (part == "..") return std::nullopt;
            if (!part.empty() && part != ".") parts.push_back(part);
        }
        if (parts.empty()) return std::nullopt;
        return join_path(parts);
    }

    // The checked path of an entry inside the one top-level bundle folder.
    Result<std::string> bundle_path(std::string_view name, bool directory) {
        if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos)
            return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
        auto path = normal_path(name);
        if (!path) return refuse(Reason::install_outside_bundle, kListingOutsideBundle, name);
        // tar makes a folder of a file whose name ends in "/"; only folders may end so.
        if (!directory && (name.ends_with('/') || name == "." || name.ends_with("/.")))
            return refuse(Reason::install_forbidden_entry, kListingForbiddenEntry, name);
        const std::string_view top = std::string_view(*path).substr(0, std::min(path->find('/'), path->size()));
        if (!has_app_extension(top)) return refuse(Reason::install_outside_bundle, kListingOutsideBundle, name);
        if (listing_.bundle_name.empty()) listing_.bundle_name = top;
        if (top != listing_.bundle_name) return refuse(Reason::install_outside_bundle, kListingOutsideBundle, name);
        if (top.size() == path->size() && !directory)
            return refuse(Reason::install_outside_bundle, kListingOutsideBundle, name);
        return std::move(*path);
    }

    // What can only be judged on the whole listing: no entry lies under a link or a file, and
    // every link, followed through the others, stays inside the bundle.
    Result<ArchiveListing> finish() {
        if (listing_.entries == 0) return damaged();
        // Folders whose ancestors have all been seen to be folders (or names no entry has).
        std::vector<bool> clear(tree_.size(), false);
        clear[PathTree::kRoot] = true;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            for (std::uint32_t up = tree_.parent(nodes_[i]); !clear[up]; up = tree_.parent(up)) {
                const std::uint32_t e = tree_.entry(up);
                if (e != PathTree::kNone && entries_[e].kind != Kind::directory)
                    return refuse(entries_[e].kind == Kind::symlink ? Reason::install_outside_bundle
                                                                    : Reason::install_forbidden_entry,
                                  entries_[e].kind == Kind::symlink ? kListingOutsideBundle : kListingForbiddenEntry,
                                  entries_[i].path);
            }
            for (std::uint32_t up = tree_.parent(nodes_[i]); !clear[up]; up = tree_.parent(up)) clear[up] = true;
        }
        resolved_.assign(entries_.size(), Resolution{});
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].kind == Kind::symlink && !resolve(static_cast<std::uint32_t>(i), 0))
                return refuse(Reason::install_outside_bundle, kListingOutsideBundle, entries_[i].path);
        }
        return std::move(listing_);
    }

    // Where a link leads: a node of the tree and how many segments below it the target goes on
    // where no entry lies. Links met on the way are followed as the kernel will follow them once
    // the bundle is unpacked. Nothing when the target leaves the bundle, loops or nests deeper
    // than the kernel follows. Each link is followed once.
    struct Place {
        std::uint32_t node;
        std::uint32_t below = 0;
    };
    std::optional<Place> resolve(std::uint32_t link, int depth) {
        if (auto& known = resolved_[link]; known.state != Resolution::unknown) {
            if (known.state == Resolution::inside) return known.place;
            return std::nullopt;  // refused, or a loop back to a link being followed
        }
        if (depth > kMaxLinkHops) return std::nullopt;
        resolved_[link].state = Resolution::busy;
        const std::uint32_t bundle = tree_.find(PathTree::kRoot, listing_.bundle_name);
        std::optional<Place> at = Place{tree_.parent(nodes_[link])};
        for (const auto part : split_path(entries_[link].target)) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (at->below > 0) {
                    --at->below;
                } else if (at->node == bundle) {
                    at.reset();
                    break;
                } else {
                    at->node = tree_.parent(at->node);
                }
                continue;
            }
            const std::uint32_t next = at->below > 0 ? PathTree::kNone : tree_.find(at->node, part);
            if (next == PathTree::kNone) {
                ++at->below;
                continue;
            }
            at->node = next;
            const std::uint32_t e = tree_.entry(next);
            if (e != PathTree::kNone && entries_[e].kind == Kind::symlink) {
                at = resolve(e, depth + 1);
                if (!at) break;
            }
        }
        resolved_[link] = at ? Resolution{Resolution::inside, *at} : Resolution{Resolution::outside, {}};
        return at;
    }

    struct Resolution {
        enum State { unknown, busy, inside, outside } state = unknown;
        Place place{PathTree::kRoot};
    };

    GzipStream in_;
    std::uint64_t max_unpacked_;
    Pending pending_;
    ArchiveListing listing_;
    // Entries in archive order, never moved: the tree's names point into their paths and targets.
    std::deque<Entry> entries_;
    std::vector<std::uint32_t> nodes_;  // each entry's node
    PathTree tree_;
    std::vector<Resolution> resolved_;
};

std::uint64_t mib_down(std::uint64_t bytes) { return bytes >> 20; }
std::uint64_t mib_up(std::uint64_t bytes) { return (bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0 ? 1 : 0); }

}  // namespace

std::uint64_t unpacked_cap(std::uint64_t archive_size) {
    if (archive_size > kMaxUnpackedBytes / 4) return kMaxUnpackedBytes;
    return archive_size * 4;
}

Result<ArchiveListing> read_archive_listing(int fd, std::uint64_t max_unpacked) {
    return ListingReader(fd, max_unpacked).run();
}

Status judge_free_space(std::uint64_t available, std::uint64_t needed) {
    const std::uint64_t margin = std::max(kFreeSpaceMargin, needed / 20 + (needed % 20 != 0 ? 1 : 0));
    std::uint64_t wanted = 0;
    if (__builtin_add_overflow(needed, margin, &wanted))
        wanted = std::numeric_limits<std::uint64_t>::max();
    else if (available >= wanted)
        return {};
    return fail(Reason::place_no_space, std::string(kNotEnoughSpace) + " (필요 " + std::to_string(mib_up(wanted)) +
                                            " MB, 여유 " + std::to_string(mib_down(available)) + " MB)");
}

Status check_free_space(const std::filesystem::path& folder, std::uint64_t needed) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return fail(last_os_error());
    std::uint64_t available = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                               &available))
        available = std::numeric_limits<std::uint64_t>::max();
    return judge_free_space(available, needed);
}

}  // namespace tarnik
