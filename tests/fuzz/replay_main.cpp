// The entry point of a fuzz target where libFuzzer is not available (g++ builds, the sanitizer
// build): runs every file of the given corpus folders through the target, then a fixed number of
// inputs mutated from them, the way libFuzzer mutates (bit flips, byte changes, inserted and
// erased ranges, copied ranges, pieces of other inputs, dictionary words). The run is reproducible
// from its seed; an input that makes the target fail is written to the crash folder first.
//
//   fuzz_<name> [-runs=N] [-seed=S] [-max_len=L] [-dict=FILE] [-crash_dir=DIR] CORPUS_DIR_OR_FILE...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#include <sanitizer/common_interface_defs.h>
#define TARNIK_HAS_SANITIZER_DEATH_CALLBACK 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being run, kept where a signal handler can reach it without allocating.
std::vector<std::uint8_t> g_current;
char g_crash_path[4096] = {0};

void save_current_input() {
    if (g_crash_path[0] == '\0') return;
    const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < g_current.size()) {
        const ssize_t n = ::write(fd, g_current.data() + done, g_current.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static constexpr char kNote[] = "fuzz: the failing input was written to ";
    [[maybe_unused]] auto a = ::write(2, kNote, sizeof kNote - 1);
    [[maybe_unused]] auto b = ::write(2, g_crash_path, std::strlen(g_crash_path));
    [[maybe_unused]] auto c = ::write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
    save_current_input();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// libFuzzer's dictionary format: one "quoted" word per line, with \\, \" and \xNN escapes.
std::vector<std::string> read_dictionary(const fs::path& p) {
    std::vector<std::string> words;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        std::string word;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                if (line[i + 1] == 'x' && i + 3 < close) {
                    word += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                    i += 3;
                } else {
                    word += line[++i];
                }
            } else {
                word += line[i];
            }
        }
        words.push_back(word);
    }
    return words;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<std::vector<std::uint8_t>> corpus, std::vector<std::string> dict,
            std::size_t max_len)
        : gen_(seed), corpus_(std::move(corpus)), dict_(std::move(dict)), max_len_(max_len) {
        if (corpus_.empty()) corpus_.emplace_back();
    }

    std::vector<std::uint8_t> next() {
        std::vector<std::uint8_t> data = corpus_[below(corpus_.size())];
        const std::size_t steps = 1 + below(5);
        for (std::size_t s = 0; s < steps; ++s) mutate(data);
        if (data.size() > max_len_) data.resize(max_len_);
        return data;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

    void mutate(std::vector<std::uint8_t>& d) {
        static constexpr std::uint8_t kInteresting[] = {0,    1,   0x7F, 0x80, 0xFF, '\n', '\r', ' ',  '"',
                                                        '\\', '{', '}',  '[',  ']',  ':',  ',',  '=',  '&',
                                                        '?',  '%', '+',  '/',  '.',  '-',  0xC2, 0xE2, 0xF0};
        switch (below(9)) {
            case 0:  // flip a bit
                if (!d.empty()) d[below(d.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:  // change a byte
                if (!d.empty()) d[below(d.size())] = byte();
                break;
            case 2:  // put in a byte that parsers care about
                d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)),
                         kInteresting[below(std::size(kInteresting))]);
                break;
            case 3:  // erase a range
                if (!d.empty()) {
                    const std::size_t at = below(d.size());
                    const std::size_t n = 1 + below(std::min<std::size_t>(d.size() - at, 16));
                    d.erase(d.begin() + static_cast<std::ptrdiff_t>(at),
                            d.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 4:  // repeat a range
                if (!d.empty()) {
                    const std::size_t at = below(d.size());
                    const std::size_t n = 1 + below(std::min<std::size_t>(d.size() - at, 32));
                    const std::vector<std::uint8_t> piece(d.begin() + static_cast<std::ptrdiff_t>(at),
                                                          d.begin() + static_cast<std::ptrdiff_t>(at + n));
                    const std::size_t times = 1 + below(8);
                    for (std::size_t t = 0; t < times; ++t)
                        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
                }
                break;
            case 5: {  // splice in a piece of another input
                const auto& other = corpus_[below(corpus_.size())];
                if (other.empty()) break;
                const std::size_t from = below(other.size());
                const std::size_t n = 1 + below(other.size() - from);
                d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)),
                         other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            case 6:  // a dictionary word
                if (!dict_.empty()) {
                    const auto& w = dict_[below(dict_.size())];
                    d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), w.begin(), w.end());
                }
                break;
            case 7:  // cut the end off
                if (!d.empty()) d.resize(below(d.size()));
                break;
            default:  // a run of random bytes
                for (std::size_t n = 1 + below(8); n > 0; --n)
                    d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), byte());
        }
    }

    std::mt19937_64 gen_;
    std::vector<std::vector<std::uint8_t>> corpus_;
    std::vector<std::string> dict_;
    std::size_t max_len_;
};

void run_one(const std::vector<std::uint8_t>& input) {
    g_current = input;
    // A copy of exactly the input's size, so that reading past its end is caught.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size() == 0 ? 1 : input.size()]);
    std::copy(input.begin(), input.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 10000, seed = 1;
    std::size_t max_len = 4096;
    fs::path crash_dir = ".";
    std::vector<std::string> dict;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("-runs="))
            runs = std::stoull(a.substr(6));
        else if (a.starts_with("-seed="))
            seed = std::stoull(a.substr(6));
        else if (a.starts_with("-max_len="))
            max_len = std::stoull(a.substr(9));
        else if (a.starts_with("-dict="))
            dict = read_dictionary(a.substr(6));
        else if (a.starts_with("-crash_dir="))
            crash_dir = a.substr(11);
        else if (a.starts_with("-"))
            std::fprintf(stderr, "fuzz: ignoring option %s\n", a.c_str());
        else
            inputs.emplace_back(a);
    }

    std::error_code ec;
    fs::create_directories(crash_dir, ec);
    const std::string crash_file = (crash_dir / ("crash-" + fs::path(argv[0]).filename().string())).string();
    std::snprintf(g_crash_path, sizeof g_crash_path, "%s", crash_file.c_str());
#ifdef TARNIK_HAS_SANITIZER_DEATH_CALLBACK
    // The sanitizer reports faults itself and calls back before the process dies; a failed check
    // aborts, which it leaves to us.
    __sanitizer_set_death_callback(save_current_input);
    ::signal(SIGABRT, on_fatal_signal);
#else
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
#endif

    std::vector<std::vector<std::uint8_t>> corpus;
    for (const auto& in : inputs) {
        if (fs::is_directory(in)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(in))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) corpus.push_back(read_bytes(f));
        } else {
            corpus.push_back(read_bytes(in));
        }
    }
    for (const auto& c : corpus) run_one(c);
    std::fprintf(stderr, "fuzz: %zu corpus inputs passed\n", corpus.size());

    Mutator mutator(seed, corpus, dict, max_len);
    for (std::uint64_t r = 0; r < runs; ++r) run_one(mutator.next());
    std::fprintf(stderr, "fuzz: %llu mutated inputs passed (seed %llu)\n", static_cast<unsigned long long>(runs),
                 static_cast<unsigned long long>(seed));
    return 0;
}
