#pragma once
// The TARNIK wordmark: six white filled glyphs on a 2453 x 220 view box, one path per letter.
// The drawing lives in this one constant so that it can be kept identical to the page's logo.
#include <array>
#include <string_view>

namespace tarnik {

inline constexpr std::string_view kWordmarkViewBox = "0 0 2453 220";

inline constexpr std::array<std::string_view, 6> kWordmarkPaths = {
    // T
    "M0 0L380 0L380 50L215 50L215 220L165 220L165 50L0 50Z",
    // A, with its counter
    "M470 220L470 95L565 0L775 0L870 95L870 220L820 220L820 150L520 150L520 220Z"
    "M535.7 100L804.3 100L754.3 50L585.7 50Z",
    // R, with its counter
    "M960 0L1280 0L1350 70L1350 100L1300 150L1350 220L1280 220L1230 150L1010 150L1010 220L960 220Z"
    "M1010 100L1279.3 100L1294.3 85L1259.3 50L1010 50Z",
    // N
    "M1440 220L1440 0L1500 0L1790 165L1790 0L1840 0L1840 220L1780 220L1490 55L1490 220Z",
    // I
    "M1930 0L1980 0L1980 220L1930 220Z",
    // K
    "M2070 0L2120 0L2120 88L2323 0L2453 0L2203 110L2453 220L2323 220L2120 132L2120 220L2070 220Z",
};

}  // namespace tarnik
