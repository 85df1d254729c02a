// A picture of what a gain file does, for a person to judge a calibration by eye: vignetting,
// dust shadows and dead regions show as shapes rather than as numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flat_field.hpp"

namespace zel {

struct gain_preview {
    // frame_height rows of frame_width red, green, blue bytes: each channel's correction factor
    // UNITY_GAIN / gain, stretched from factor_min (0) to factor_max (255). One stretch for all
    // three channels, so that their balance shows; all 128 when every factor is the same.
    std::vector<std::uint8_t> rows;
    double factor_min = 1;
    double factor_max = 1;
};

gain_preview preview_gains(const flat_field& gains);

}  // namespace zel
