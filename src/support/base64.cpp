#include "support/base64.hpp"

#include <array>

namespace tarnik {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t v = in[i] << 16;
        if (rest == 2) v |= in[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

constexpr std::array<std::int8_t, 256> decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kStd[k])] = static_cast<std::int8_t>(k);
    return t;
}

std::string invalid_symbol(const char* what, unsigned byte, std::size_t offset) {
    return std::string("Invalid ") + what + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_url_nopad(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view s) {
    static constexpr auto table = decode_table();
    // Symbols run up to the first "="; only "=" may follow it.
    std::size_t n = s.find('=');
    if (n == std::string_view::npos) n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (table[c] < 0) return fail(invalid_symbol("symbol", c, i));
    }
    for (std::size_t i = n; i < s.size(); ++i)
        if (s[i] != '=') return fail(invalid_symbol("symbol", '=', n));
    if (n % 4 == 1) return fail("Invalid input length: " + std::to_string(n));
    const std::size_t pad = s.size() - n;
    if (pad != (4 - n % 4) % 4) return fail("Invalid padding");
    if (n % 4 != 0) {
        const auto last = static_cast<unsigned char>(s[n - 1]);
        const unsigned unused_mask = n % 4 == 2 ? 0x0F : 0x03;
        if ((table[last] & unused_mask) != 0) return fail(invalid_symbol("last symbol", last, n - 1));
    }
    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(s[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace tarnik
