// The conversion of one fuzz input as the fuzz target makes it, for the replay to write out.
#pragma once

#include <cstdint>
#include <span>

#include "convert/conversion.hpp"

zel::conversion_result convert_fuzz_input(std::span<const std::uint8_t> input);
