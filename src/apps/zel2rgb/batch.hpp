// `zel2rgb --batch`: many frames in one run, a line each in the order given, then a summary.
#pragma once

namespace zel {

// argv[1] is --batch. `help` is what --help prints. Returns the exit status.
int run_batch(int argc, char** argv, const char* help);

}  // namespace zel
