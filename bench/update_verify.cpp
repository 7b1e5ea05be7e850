// The update's verification path on one archive: download_verified (download over loopback into
// the archive file, size floor, SHA-256) and then verify_signature on the file (minisign,
// BLAKE2b-512 pre-hash, Ed25519).
//
// Usage: update_verify URL DIGEST SIGNATURE_FILE PUBLIC_KEY
// One run per call (bench/run_bench.py interleaves the calls with the reference tools); prints
// one JSON object with the seconds of each step and the process's peak RSS.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_util.hpp"
#include "update/apply.hpp"
#include "update/download.hpp"
#include "update/signature.hpp"

int main(int argc, char** argv) {
    using namespace tarnik;
    using namespace tarnik::bench;
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_verify URL DIGEST SIGNATURE_FILE PUBLIC_KEY\n");
        return 2;
    }
    std::ifstream sig_file(argv[3], std::ios::binary);
    std::stringstream sig;
    sig << sig_file.rdbuf();

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    auto archive = create_archive_file(archive_file_path(system_temp_dir(), static_cast<long>(::getpid())));
    if (!archive) {
        std::fprintf(stderr, "archive file: %s\n", archive.error().text.c_str());
        return 1;
    }
    auto downloaded = download_verified(*archive, argv[1], argv[2]);
    const double download_s = seconds_since(start);
    std::filesystem::remove(archive->path);  // the open descriptor keeps the bytes readable
    if (!downloaded) {
        std::fprintf(stderr, "download_verified: %s\n", downloaded.error().text.c_str());
        return 1;
    }
    const auto verify_start = Clock::now();
    auto verified = verify_signature(*archive, sig.str(), argv[4]);
    const double verify_s = seconds_since(verify_start);
    if (!verified) {
        std::fprintf(stderr, "verify_signature: %s\n", verified.error().text.c_str());
        return 1;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf(
        "{\"bytes\":%zu,\"download_verified_s\":%.6f,\"verify_signature_s\":%.6f,\"total_s\":%.6f,"
        "\"max_rss_bytes\":%ld,\"rss_before_bytes\":%ld}\n",
        static_cast<std::size_t>(archive->size), download_s, verify_s, download_s + verify_s, after.ru_maxrss * 1024L,
        before.ru_maxrss * 1024L);
    return 0;
}
