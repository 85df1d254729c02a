// The calibration tool's command line: makes a gain file from flat frames and returns the exit
// status.
#pragma once

namespace zel {

int run_zelflat(int argc, char** argv);

}  // namespace zel
