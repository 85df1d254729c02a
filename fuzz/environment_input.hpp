// The parsers of what the environment hands a run, fuzzed beside the conversion: the control
// groups' files that the CPU budget reads, and a batch's command line.
#pragma once

#include <cstdint>
#include <span>

// An input that begins with "@cgroup" or "@batch" and a NUL is taken by these parsers (its other
// fields NUL-separated); false for any other input, which is the conversion's.
bool fuzz_environment_input(std::span<const std::uint8_t> input);
