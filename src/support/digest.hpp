#pragma once
// SHA-256 and BLAKE2b-512 (unkeyed), whole or piece by piece. BLAKE2b comes from libsodium
// everywhere. SHA-256 comes from the system (CommonCrypto) on macOS; elsewhere small inputs from
// libsodium and large ones from libgcrypt, which WebKitGTK has loaded already and which uses the
// CPU's SHA instructions. All give the same digests.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnik {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view piece);
    // None when the library failed at any step: a digest that matches nothing.
    std::optional<Sha256Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(std::string_view piece);
    std::optional<Blake2b512Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::optional<Sha256Digest> sha256(std::string_view bytes);
std::optional<Blake2b512Digest> blake2b512(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

}  // namespace tarnik
