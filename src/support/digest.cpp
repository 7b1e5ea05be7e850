#include "support/digest.hpp"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#include <sodium.h>
#else
#include <openssl/evp.h>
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

#else

namespace {
struct EvpState {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
    explicit EvpState(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    }
    ~EvpState() { EVP_MD_CTX_free(ctx); }
    EvpState(const EvpState&) = delete;
    EvpState& operator=(const EvpState&) = delete;
    void update(std::string_view piece) { ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1; }
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> finish() {
        std::array<std::uint8_t, N> out{};
        unsigned int len = 0;
        if (!ok || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) return std::nullopt;
        ok = false;
        return out;
    }
};
}  // namespace

struct Sha256::State : EvpState {
    State() : EvpState(EVP_sha256()) {}
};
Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::string_view piece) { state_->update(piece); }
std::optional<Sha256Digest> Sha256::finish() { return state_->finish<32>(); }

struct Blake2b512::State : EvpState {
    State() : EvpState(EVP_blake2b512()) {}
};
Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {}
Blake2b512::~Blake2b512() = default;
void Blake2b512::update(std::string_view piece) { state_->update(piece); }
std::optional<Blake2b512Digest> Blake2b512::finish() { return state_->finish<64>(); }

#endif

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
