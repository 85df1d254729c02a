// The converter's command line: one run converts one raw frame and returns the exit status.
#pragma once

namespace zel {

int run_converter(int argc, char** argv);

}  // namespace zel
