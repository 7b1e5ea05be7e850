// Whether the unpacked new bundle can start on this system, judged before the swap.
#include "update/startable.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <sys/sysctl.h>
#endif

#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/posix/pipe.hpp"
#include "support/posix/spawn.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace tarnik {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// An unsigned number of `width` bytes at `at` (which the caller has checked lie in `bytes`).
std::uint64_t read_uint(std::string_view bytes, std::size_t at, std::size_t width, bool big_endian) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + (big_endian ? k : width - 1 - k)]);
        value = (value << 8) | byte;
    }
    return value;
}

// ---- Mach-O ----

constexpr std::uint32_t kCpuTypeArm64 = 0x0100000c;           // CPU_TYPE_ARM | CPU_ARCH_ABI64
constexpr std::uint32_t kCpuSubtypeFeatureMask = 0xff000000;  // CPU_SUBTYPE_MASK: flag bits, not the subtype
constexpr std::uint32_t kCpuSubtypeArm64e = 2;

// The cputype and cpusubtype at `at` name code Apple silicon runs.
bool runs_on_apple_silicon(std::string_view bytes, std::size_t at, bool big_endian) {
    const std::uint64_t cputype = read_uint(bytes, at, 4, big_endian);
    const std::uint64_t cpusubtype = read_uint(bytes, at + 4, 4, big_endian);
    return cputype == kCpuTypeArm64 && (cpusubtype & ~kCpuSubtypeFeatureMask) != kCpuSubtypeArm64e;
}

// ---- versions ----

// "14.2.1" as its numbers; nothing unless it is decimal numbers joined by single dots.
std::optional<std::vector<std::uint32_t>> version_numbers(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<std::uint32_t> numbers;
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 9) return std::nullopt;  // nine digits always fit
        std::uint32_t n = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
        }
        numbers.push_back(n);
        if (dot == std::string_view::npos) return numbers;
        text.remove_prefix(dot + 1);
    }
}

// ---- XML property lists ----

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "#60" or "#x3C" as the character it names; nothing for anything XML does not allow.
std::optional<char32_t> character_reference(std::string_view ref) {
    if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
    ref.remove_prefix(1);
    const bool hex = ref[0] == 'x';
    if (hex) ref.remove_prefix(1);
    if (ref.empty() || ref.size() > 8) return std::nullopt;
    std::uint32_t cp = 0;
    for (const char c : ref) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        cp = cp * (hex ? 16 : 10) + digit;
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(cp);
}

// XML character data with its references decoded; nothing for a '<' or a reference that is not
// one of XML's own (a document type could define others; this reader knows none).
std::optional<std::string> xml_text(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
        const auto amp = raw.find_first_of("&<");
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) break;
        if (raw[amp] == '<') return std::nullopt;
        raw.remove_prefix(amp + 1);
        const auto semi = raw.find(';');
        if (semi == std::string_view::npos) return std::nullopt;
        const std::string_view name = raw.substr(0, semi);
        raw.remove_prefix(semi + 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (const auto cp = character_reference(name))
            append_utf8(out, *cp);
        else
            return std::nullopt;
    }
    return out;
}

bool is_xml_space(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// ---- ELF ----

enum class ElfKind {
    none,          // not ELF, or an ELF file no loader maps (static executable, object file)
    needs_loader,  // a dynamic executable or a shared library
    damaged,       // ELF whose headers cannot be read as the kernel and the loader need them
};

struct ElfLook {
    ElfKind kind = ElfKind::none;
    std::string interpreter;  // PT_INTERP; empty for a shared library
};

constexpr std::uint16_t kElfShared = 3;            // ET_DYN
constexpr std::uint32_t kElfInterp = 3;            // PT_INTERP
constexpr std::size_t kMaxInterpreter = PATH_MAX;  // the kernel's own limit on PT_INTERP

bool read_exact(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) return false;
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

ElfLook look_at_elf(int fd) {
    std::array<char, 64> header{};
    if (!read_exact(fd, header.data(), 16, 0) || std::string_view(header.data(), 4) !=
                                                     "\x7f"
                                                     "ELF"sv)
        return {};
    const char elf_class = header[4], data = header[5];
    if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return {ElfKind::damaged, {}};
    const bool wide = elf_class == 2, big = data == 2;
    const std::size_t header_size = wide ? 64 : 52;
    if (!read_exact(fd, header.data(), header_size, 0)) return {ElfKind::damaged, {}};
    const std::string_view h(header.data(), header_size);
    const auto e_type = static_cast<std::uint16_t>(read_uint(h, 16, 2, big));
    const std::uint64_t phoff = wide ? read_uint(h, 32, 8, big) : read_uint(h, 28, 4, big);
    const std::size_t phentsize = read_uint(h, wide ? 54 : 42, 2, big);
    const std::size_t phnum = read_uint(h, wide ? 56 : 44, 2, big);
    if (phnum > 0 && phentsize < (wide ? 56u : 32u)) return {ElfKind::damaged, {}};

    std::string ph(phentsize, '\0');
    for (std::size_t k = 0; k < phnum; ++k) {
        if (!read_exact(fd, ph.data(), phentsize, phoff + k * phentsize)) return {ElfKind::damaged, {}};
        if (read_uint(ph, 0, 4, big) != kElfInterp) continue;
        const std::uint64_t offset = wide ? read_uint(ph, 8, 8, big) : read_uint(ph, 4, 4, big);
        const std::uint64_t size = wide ? read_uint(ph, 32, 8, big) : read_uint(ph, 16, 4, big);
        // As the kernel takes it: a path ending in NUL, no longer than a path may be.
        if (size < 2 || size > kMaxInterpreter) return {ElfKind::damaged, {}};
        std::string interp(static_cast<std::size_t>(size), '\0');
        if (!read_exact(fd, interp.data(), interp.size(), offset) || interp.back() != '\0')
            return {ElfKind::damaged, {}};
        interp.resize(std::strlen(interp.c_str()));
        if (interp.empty()) return {ElfKind::damaged, {}};
        return {ElfKind::needs_loader, std::move(interp)};
    }
    // A shared library names no loader: the executables' loader maps it. (A static PIE is ET_DYN
    // too; the loader reports it as statically linked and needing nothing.)
    return {e_type == kElfShared ? ElfKind::needs_loader : ElfKind::none, {}};
}

// ---- running the loader ----

constexpr std::size_t kMaxLoaderOutput = 1u << 20;
constexpr std::chrono::milliseconds kLoaderTimeLimit = std::chrono::seconds(20);

struct Captured {
    int exit_code = -1;  // -1 when a signal ended it
    std::string out, err;
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs `program` (an absolute path) with `args` (argv[0] first) and exactly `env`, input from
// /dev/null, and collects what it writes. A child that writes more than kMaxLoaderOutput or is
// not done within `limit` is killed; the error then says which.
Result<Captured> run_capturing(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                               std::chrono::milliseconds limit) {
    auto out = cloexec_pipe();
    if (!out) return fail(out.error());
    auto err = cloexec_pipe();
    if (!err) return fail(err.error());
    Fd &out_read = out->read_end, &out_write = out->write_end;
    Fd &err_read = err->read_end, &err_write = err->write_end;

    // Default signal handling (we ignore SIGPIPE, the child must not), nothing blocked, and only
    // the three streams named here.
    SpawnPlan plan;
    plan.open(0, "/dev/null", O_RDONLY);
    plan.give(out_write.get(), 1);
    plan.give(err_write.get(), 2);

    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const auto spawned = plan.spawn(program, argv.data(), envp.data());
    if (!spawned) return fail(spawned.error());
    const pid_t pid = *spawned;
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string too_slow = "로더가 " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                 "초 안에 끝나지 않음";
    Captured captured;
    std::string trouble;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    std::vector<char> buf(16 * 1024);
    int open_streams = 2;
    while (open_streams > 0 && trouble.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            trouble = too_slow;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            trouble = last_os_error();
            break;
        }
        for (int i = 0; i < 2 && trouble.empty(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;  // the Fd owners close it
                --open_streams;
                continue;
            }
            if (captured.out.size() + captured.err.size() + static_cast<std::size_t>(n) > kMaxLoaderOutput) {
                trouble = "로더 출력이 너무 김";
                break;
            }
            sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
        }
    }

    // Reaped in every case. A child that closed its output but lives on is ended at the deadline.
    std::optional<ExitStatus> ended;
    if (trouble.empty()) {
        auto in_time = wait_for_exit(pid, deadline);
        if (!in_time) return fail(in_time.error());
        ended = *in_time;
        if (!ended) trouble = too_slow;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        auto after_kill = wait_for_exit(pid);
        if (!after_kill) return fail(after_kill.error());
        ended = *after_kill;
    }
    if (!trouble.empty()) return fail(trouble);
    captured.exit_code = ended->code;
    return captured;
}

// Our environment without the loader's own settings. A library path, preload or audit module
// of this session would make a library the system lacks count as found; the other LD_ settings
// change what the listing says. The new version is judged by the system alone, as a user's
// fresh session would start it.
std::vector<std::string> tracing_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_", 3) != 0) env.emplace_back(*e);
    env.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
    return env;
}

bool in_system_library_folder(std::string_view path) {
    for (const std::string_view folder : {"/lib/"sv, "/lib32/"sv, "/lib64/"sv, "/libx32/"sv, "/usr/lib/"sv,
                                          "/usr/lib32/"sv, "/usr/lib64/"sv, "/usr/libx32/"sv})
        if (path.starts_with(folder)) return true;
    return false;
}

// What the loader's listing says is missing: "\tNAME => not found" on its output, and on its
// error stream "PROG: /lib/libc.so.6: version `GLIBC_2.38' not found (required by PROG)", which
// the listing itself shows as found and which ends with the loader's success all the same.
void missing_from_listing(const Captured& listing, std::vector<std::string>& missing) {
    auto add = [&](std::string name) {
        if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(std::move(name));
    };
    auto each_line = [](std::string_view text, auto&& f) {
        while (!text.empty()) {
            const auto nl = text.find('\n');
            f(text.substr(0, nl));
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
        }
    };
    each_line(listing.out, [&](std::string_view line) {
        constexpr auto tail = " => not found"sv;
        if (!line.ends_with(tail)) return;
        line.remove_suffix(tail.size());
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string_view::npos) add(utf8_lossy(line.substr(start)));
    });
    each_line(listing.err, [&](std::string_view line) {
        constexpr auto head = ": version `"sv;
        const auto at = line.find(head);
        if (at == std::string_view::npos) return;
        const auto close = line.find("' not found", at + head.size());
        if (close == std::string_view::npos) return;
        std::string_view library = line.substr(0, at);
        if (const auto sep = library.rfind(": "); sep != std::string_view::npos) library.remove_prefix(sep + 2);
        if (const auto slash = library.rfind('/'); slash != std::string_view::npos) library.remove_prefix(slash + 1);
        const std::string_view version = line.substr(at + head.size(), close - at - head.size());
        add(utf8_lossy(library) + " (" + utf8_lossy(version) + ")");
    });
}

// The loader the kernel would start for `named`, resolved to the file it is; or why not.
Result<std::string> system_loader(const std::string& named) {
    if (!in_system_library_folder(named)) return fail("시스템 밖의 로더 " + utf8_lossy(named));
    char real[PATH_MAX];
    struct stat st {};
    if (::realpath(named.c_str(), real) == nullptr || ::stat(real, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("이 시스템에 없는 로더 " + utf8_lossy(named));
    // "/lib/../tmp/ld.so" names a place outside them too.
    if (!in_system_library_folder(real)) return fail("시스템 밖의 로더 " + utf8_lossy(named));
    return std::string(real);
}

std::string first_line(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    text = text.substr(0, std::min(text.find('\n'), std::size_t{200}));
    return utf8_lossy(text);
}

}  // namespace

bool macho_has_arm64(std::string_view b) {
    if (b.size() < 8) return false;
    const std::string_view magic = b.substr(0, 4);
    // A thin file runs only in the processor's own byte order: MH_MAGIC_64, little-endian.
    if (magic == "\xcf\xfa\xed\xfe"sv) return b.size() >= 32 && runs_on_apple_silicon(b, 4, false);
    bool big = false, wide = false;
    if (magic == "\xca\xfe\xba\xbe"sv)
        big = true;
    else if (magic == "\xbe\xba\xfe\xca"sv)
        big = false;
    else if (magic == "\xca\xfe\xba\xbf"sv)
        big = true, wide = true;
    else if (magic == "\xbf\xba\xfe\xca"sv)
        big = false, wide = true;
    else
        return false;
    const std::size_t entry = wide ? 32 : 20;  // fat_arch_64 / fat_arch
    const std::uint64_t count = read_uint(b, 4, 4, big);
    if (count == 0 || count > (b.size() - 8) / entry) return false;  // an empty or cut table
    for (std::size_t k = 0; k < count; ++k) {
        if (runs_on_apple_silicon(b, 8 + k * entry, big)) return true;
    }
    return false;
}

bool macos_version_fits(std::string_view minimum, std::string_view running) {
    const auto need = version_numbers(minimum);
    const auto have = version_numbers(running);
    if (!need || !have) return false;
    for (std::size_t k = 0; k < std::max(need->size(), have->size()); ++k) {
        const std::uint32_t a = k < need->size() ? (*need)[k] : 0;
        const std::uint32_t b = k < have->size() ? (*have)[k] : 0;
        if (a != b) return a < b;
    }
    return true;
}

std::optional<std::string> plist_string_value(std::string_view xml, std::string_view wanted) {
    if (xml.starts_with("bplist")) return std::nullopt;
    std::vector<char> open;    // the dictionaries ('d') and arrays ('a') we are inside
    bool key_waiting = false;  // a key of the top-level dictionary awaits its value
    bool key_is_wanted = false;
    std::size_t pos = 0;
    // The content of the element whose start tag ended at `pos`, up to its end tag.
    auto content_of = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto lt = xml.find('<', pos);
        if (lt == std::string_view::npos) return std::nullopt;
        const std::string end_tag = "</" + std::string(name) + ">";
        if (xml.substr(lt, end_tag.size()) != end_tag) return std::nullopt;
        const std::string_view content = xml.substr(pos, lt - pos);
        pos = lt + end_tag.size();
        return content;
    };
    for (;;) {
        const auto lt = xml.find('<', pos);
        if (lt == std::string_view::npos || !is_xml_space(xml.substr(pos, lt - pos))) return std::nullopt;
        const std::string_view rest = xml.substr(lt);
        if (rest.starts_with("<?")) {
            const auto end = xml.find("?>", lt + 2);
            if (end == std::string_view::npos) return std::nullopt;
            pos = end + 2;
            continue;
        }
        if (rest.starts_with("<!--")) {
            const auto end = xml.find("-->", lt + 4);
            if (end == std::string_view::npos) return std::nullopt;
            pos = end + 3;
            continue;
        }
        const auto gt = xml.find('>', lt);
        if (gt == std::string_view::npos) return std::nullopt;
        std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
        pos = gt + 1;
        if (tag.starts_with('!')) {
            // The document type; one with its own declarations could define entities or
            // defaults this reader would not apply.
            if (tag.find('[') != std::string_view::npos) return std::nullopt;
            continue;
        }
        const bool closing = tag.starts_with('/');
        if (closing) tag.remove_prefix(1);
        const bool empty = !closing && tag.ends_with('/');
        if (empty) tag.remove_suffix(1);
        const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        const bool top = open.size() == 1 && open[0] == 'd';

        if (closing) {
            const char kind = name == "dict" ? 'd' : name == "array" ? 'a' : '\0';
            if (kind == '\0' || open.empty() || open.back() != kind) return std::nullopt;  // </plist> ends the search
            if (top && key_waiting) return std::nullopt;                                   // a key with no value
            open.pop_back();
            if (open.empty()) return std::nullopt;  // the top-level dictionary is over
            continue;
        }
        if (name == "plist") continue;
        if (name == "key") {
            const auto raw = empty ? std::optional<std::string_view>("") : content_of("key");
            if (!raw) return std::nullopt;
            if (!top) continue;
            if (key_waiting) return std::nullopt;
            const auto text = xml_text(*raw);
            if (!text) return std::nullopt;
            key_waiting = true;
            key_is_wanted = *text == wanted;
            continue;
        }
        // A value.
        const bool is_wanted = top && key_waiting && key_is_wanted;
        if (top) {
            if (!key_waiting) return std::nullopt;
            key_waiting = false;
        }
        if (name == "dict" || name == "array") {
            if (is_wanted) return std::nullopt;
            if (!empty) open.push_back(name == "dict" ? 'd' : 'a');
            continue;
        }
        if (name == "string" || name == "integer" || name == "real" || name == "date" || name == "data") {
            const auto raw = empty ? std::optional<std::string_view>("") : content_of(name);
            if (!raw) return std::nullopt;
            if (is_wanted) return name == "string" ? xml_text(*raw) : std::nullopt;
            continue;
        }
        if ((name == "true" || name == "false") && empty) {
            if (is_wanted) return std::nullopt;
            continue;
        }
        return std::nullopt;  // no element of a property list
    }
}

Status check_libraries_resolve(const fs::path& bundle_path) {
    std::error_code ec;
    // Absolute, so no file name reaches the loader looking like one of its options.
    const fs::path bundle = fs::absolute(bundle_path, ec).lexically_normal();
    auto shown = [&](const fs::path& p) {
        const fs::path rel = p.lexically_relative(bundle);
        return utf8_lossy((rel.empty() || rel == "." ? bundle.filename() : rel).generic_string());
    };
    auto refuse = [&](const fs::path& p, std::string_view why) {
        return fail(Reason::install_other_loader,
                    std::string(kNeedsOtherLoader) + shown(p) + " (" + std::string(why) + ")");
    };
    if (ec) return refuse(bundle_path, os_error_text(ec.value()));

    // Links are skipped, not followed: one inside the bundle leads to a file checked in its own
    // place, and one leading out of it is no part of the new version's own code.
    std::vector<std::pair<fs::path, ElfLook>> elves;
    for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(status)) continue;
        const Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) return refuse(it->path(), last_os_error());
        ElfLook look = look_at_elf(fd.get());
        if (look.kind == ElfKind::none) continue;
        if (look.kind == ElfKind::damaged) return refuse(it->path(), "손상된 ELF 헤더");
        elves.emplace_back(it->path(), std::move(look));
    }
    if (ec) return refuse(bundle, os_error_text(ec.value()));
    std::sort(elves.begin(), elves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // A shared library is mapped by the loader of the executables that load it.
    std::string executables_loader;
    for (const auto& [path, look] : elves)
        if (!look.interpreter.empty()) {
            executables_loader = look.interpreter;
            break;
        }

    const std::vector<std::string> env = tracing_environment();
    std::vector<std::string> missing;
    for (const auto& [path, look] : elves) {
        const std::string& named = look.interpreter.empty() ? executables_loader : look.interpreter;
        if (named.empty()) continue;  // libraries alone, with no executable to load them
        const auto loader = system_loader(named);
        if (!loader) return refuse(path, loader.error());
        // The loader lists what it maps and runs none of it. Called "ldd", as ldd calls it, so
        // that a loader that chooses its listing mode by its own name (musl's) lists too.
        const auto listing = run_capturing(*loader, {"ldd", path.string()}, env, kLoaderTimeLimit);
        if (!listing) return refuse(path, listing.error());
        const std::size_t before = missing.size();
        missing_from_listing(*listing, missing);
        if (listing->exit_code != 0 && missing.size() == before) {
            std::string why = first_line(listing->err);
            if (why.empty()) why = first_line(listing->out);
            if (why.empty())
                why = listing->exit_code < 0 ? "신호로 종료" : "종료 코드 " + std::to_string(listing->exit_code);
            return refuse(path, why);
        }
    }
    if (missing.empty()) return {};
    std::string text(kNeedsMissingLibrary);
    for (std::size_t k = 0; k < missing.size(); ++k) text += (k ? ", " : "") + missing[k];
    return fail(Reason::install_missing_library, std::move(text));
}

#if defined(__APPLE__)

namespace {

constexpr std::size_t kMachOHeaderBytes = 4096;  // the header and the whole fat table fit in it
constexpr std::size_t kMaxInfoPlist = 1u << 20;

// The file's first `limit` bytes (all of a shorter file); nothing when it cannot be read or is
// longer than `limit` and `whole` is asked for.
std::optional<std::string> read_start(const fs::path& path, std::size_t limit, bool whole) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) {
        if (whole) return std::nullopt;
        got = limit;
    }
    bytes.resize(got);
    return bytes;
}

struct DeclaredMinimum {
    bool readable = false;
    std::optional<std::string> version;  // nothing when the bundle declares none
};

// LSMinimumSystemVersion from the bundle's Info.plist, XML or binary alike.
DeclaredMinimum declared_minimum(const fs::path& bundle) {
    const auto bytes = read_start(bundle / "Contents" / "Info.plist", kMaxInfoPlist, true);
    if (!bytes) return {};
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes->data()),
                                  static_cast<CFIndex>(bytes->size()));
    if (data == nullptr) return {};
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (plist == nullptr) return {};
    DeclaredMinimum result;
    if (CFGetTypeID(plist) == CFDictionaryGetTypeID()) {
        const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist), CFSTR("LSMinimumSystemVersion"));
        if (value == nullptr) {
            result.readable = true;  // macOS then starts it on any version
        } else if (CFGetTypeID(value) == CFStringGetTypeID()) {
            char text[64];
            if (CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8))
                result = {true, std::string(text)};
        }
    }
    CFRelease(plist);
    return result;
}

}  // namespace

Status check_bundle_starts_here(const fs::path& new_bundle, std::string_view executable_name) {
    const DeclaredMinimum minimum = declared_minimum(new_bundle);
    const auto running = running_macos_version();
    // A minimum that cannot be read is refused: the version it would name is unknown.
    if (!minimum.readable || (minimum.version && !(running && macos_version_fits(*minimum.version, *running)))) {
        return fail(Reason::install_needs_newer_system,
                    std::string(kNeedsNewerMacos) + " (필요 " +
                        (minimum.version ? utf8_lossy(*minimum.version) : std::string("알 수 없음")) + ", 현재 " +
                        (running ? *running : std::string("알 수 없음")) + ")");
    }
    for (const std::string& name : {std::string(executable_name), std::string("halvorin-desk")}) {
        const auto start = read_start(new_bundle / "Contents" / "MacOS" / name, kMachOHeaderBytes, false);
        if (!start || !macho_has_arm64(*start)) return fail(Reason::install_no_arm64, std::string(kNoArm64));
    }
    return {};
}

#else

Status check_bundle_starts_here(const fs::path& new_bundle, std::string_view /*executable_name*/) {
    return check_libraries_resolve(new_bundle);
}

#endif

// The running macOS's product version, "14.2.1". sysctl's kern.osproductversion has it since
// macOS 10.13.4, with no framework to load (sysctl(3)).
std::optional<std::string> running_macos_version() {
#if defined(__APPLE__)
    char text[64] = {};
    std::size_t size = sizeof text;
    if (::sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) != 0 || size == 0 || size > sizeof text)
        return std::nullopt;
    return std::string(text, ::strnlen(text, size));
#else
    return std::nullopt;
#endif
}

}  // namespace tarnik
