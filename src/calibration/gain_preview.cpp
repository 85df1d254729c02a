/*
 * Maps gains to display bytes in two passes: the first finds the smallest and largest correction
 * factor across all channels, the second places each factor linearly between them.
 */
#include "calibration/gain_preview.hpp"

#include <algorithm>
#include <cmath>

namespace zel {

namespace {

// A gain of 0 blanks its channel: no light passes, a factor of 0.
double factor_of(std::uint16_t gain) {
    return gain == 0 ? 0.0 : double{UNITY_GAIN} / static_cast<double>(gain);
}

}  // namespace

gain_preview preview_gains(const flat_field& gains) {
    gain_preview preview;
    preview.rows.resize(gains.size());
    if (gains.empty()) return preview;
    preview.factor_min = preview.factor_max = factor_of(gains[0]);
    for (const std::uint16_t gain : gains) {
        preview.factor_min = std::min(preview.factor_min, factor_of(gain));
        preview.factor_max = std::max(preview.factor_max, factor_of(gain));
    }
    const double span = preview.factor_max - preview.factor_min;
    for (std::size_t i = 0; i < gains.size(); ++i) {
        // Equal factors leave a span of zero, which must not become the divisor. With factors from
        // 0.5 to 1.5, a factor of 1 gives round(127.5) = 128.
        const double level =
            span > 0 ? std::round(255 * (factor_of(gains[i]) - preview.factor_min) / span) : 128;
        preview.rows[i] = static_cast<std::uint8_t>(level);
    }
    return preview;
}

}  // namespace zel
