#include "support/digest.hpp"

#include <sodium.h>

#include <algorithm>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <gcrypt.h>
#endif

namespace tarnik {

#if defined(__APPLE__)

// CC_SHA256_Init, _Update and _Final return 1 on success. Update takes a 32-bit length, so large
// pieces go in parts.
struct Sha256::State {
    CC_SHA256_CTX ctx{};
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->ok = CC_SHA256_Init(&state_->ctx) == 1; }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
    constexpr std::size_t kMost = 1u << 30;
    while (state_->ok && !piece.empty()) {
        const std::size_t n = piece.size() < kMost ? piece.size() : kMost;
        state_->ok = CC_SHA256_Update(&state_->ctx, piece.data(), static_cast<CC_LONG>(n)) == 1;
        piece.remove_prefix(n);
    }
}

std::optional<Sha256Digest> Sha256::finish() {
    Sha256Digest out{};
    if (!state_->ok || CC_SHA256_Final(out.data(), &state_->ctx) != 1) return std::nullopt;
    state_->ok = false;
    return out;
}

#else

namespace {
// libgcrypt is in the process already (WebKitGTK uses it), with SHA-256 written for the CPU's
// SHA instructions. Only its message digests are used: no secure memory, no keys, so the set-up
// it asks of a program is its version check, made once.
bool gcrypt_ready() {
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
            if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    return ready;
}

struct MdState {
    gcry_md_hd_t md = nullptr;
    int algorithm = 0;
    bool ok = false;
    explicit MdState(int algo) : algorithm(algo) {
        ok = gcrypt_ready() && gcry_md_open(&md, algorithm, 0) == 0 && md != nullptr;
    }
    ~MdState() { gcry_md_close(md); }
    MdState(const MdState&) = delete;
    MdState& operator=(const MdState&) = delete;
    void update(std::string_view piece) {
        if (ok) gcry_md_write(md, piece.data(), piece.size());
    }
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> finish() {
        if (!ok || gcry_md_get_algo_dlen(algorithm) != N) return std::nullopt;
        const unsigned char* digest = gcry_md_read(md, algorithm);
        if (digest == nullptr) return std::nullopt;
        std::array<std::uint8_t, N> out{};
        std::copy_n(digest, N, out.begin());
        ok = false;
        return out;
    }
};

// What the launcher hashes with SHA-256 while it starts is small (a PKCE verifier, a delta's
// index): libsodium, which checks the signatures anyway, takes it, and libgcrypt's one-time
// set-up and tables (some 0.5 MiB) are paid only once an input outgrows this, as an archive
// does; libgcrypt then uses the CPU's SHA instructions.
constexpr std::size_t kSmallInput = 64 * 1024;
}  // namespace

// Keeps the input while it is small; once it is not, hands it and the rest to libgcrypt.
struct Sha256::State {
    std::string small;
    std::optional<MdState> large;
    bool done = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
    State& s = *state_;
    if (s.done) return;
    if (s.large) {
        s.large->update(piece);
        return;
    }
    if (s.small.size() + piece.size() <= kSmallInput) {
        s.small.append(piece);
        return;
    }
    s.large.emplace(GCRY_MD_SHA256);
    s.large->update(s.small);
    s.large->update(piece);
    std::string().swap(s.small);
}

std::optional<Sha256Digest> Sha256::finish() {
    State& s = *state_;
    if (s.done) return std::nullopt;
    s.done = true;
    if (s.large) return s.large->finish<32>();
    Sha256Digest out{};
    if (sodium_init() < 0 ||
        crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(s.small.data()), s.small.size()) != 0)
        return std::nullopt;
    return out;
}

#endif

// BLAKE2b from libsodium everywhere: as fast as any other here, and it checks the signatures.
struct Blake2b512::State {
    crypto_generichash_state ctx{};
    bool ok = false;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    state_->ok = sodium_init() >= 0 && crypto_generichash_init(&state_->ctx, nullptr, 0, 64) == 0;
}
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view piece) {
    state_->ok =
        state_->ok && crypto_generichash_update(&state_->ctx, reinterpret_cast<const unsigned char*>(piece.data()),
                                                piece.size()) == 0;
}

std::optional<Blake2b512Digest> Blake2b512::finish() {
    Blake2b512Digest out{};
    if (!state_->ok || crypto_generichash_final(&state_->ctx, out.data(), out.size()) != 0) return std::nullopt;
    state_->ok = false;
    return out;
}

std::optional<Sha256Digest> sha256(std::string_view bytes) {
    Sha256 d;
    d.update(bytes);
    return d.finish();
}

std::optional<Blake2b512Digest> blake2b512(std::string_view bytes) {
    Blake2b512 d;
    d.update(bytes);
    return d.finish();
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace tarnik
