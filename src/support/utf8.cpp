#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarnik {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return {c, 1, true, false};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0)
        need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        need = 2;
    else if (c == 0xED)
        need = 2, hi = 0x9F;  // no surrogates
    else if (c == 0xF0)
        need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4)
        need = 3, hi = 0x8F;  // nothing above U+10FFFF
    else
        return {};
    char32_t cp = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {0, k, false, true};
        const std::uint8_t x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {0, k, false, false};
        cp = (cp << 6) | (x & 0x3F);
    }
    return {cp, need + 1, true, false};
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII eight bytes at a time: most text the launcher checks is mostly ASCII.
        std::uint64_t word;
        if (s.size() - i >= 8 && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        const Utf8Step step = utf8_step(s, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = utf8_step(s, i);
        if (step.valid)
            out.append(s.substr(i, step.length));
        else
            out += "\xEF\xBF\xBD";
        i += step.length;
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = utf8_step(s, i);
        if (step.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        if (!step.valid)
            return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
                   std::to_string(i);
        i += step.length;
    }
    return std::nullopt;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = utf8_step(text, 0);
        if (!step.valid || !is_unicode_white_space(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Step step = utf8_step(text, start);
        if (!step.valid || start + step.length != text.size() || !is_unicode_white_space(step.code_point)) break;
        text.remove_suffix(step.length);
    }
    return text;
}

}  // namespace tarnik
