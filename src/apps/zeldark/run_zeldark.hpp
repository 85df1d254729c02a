// The dark-frame tool's command line: makes a master dark from dark frames and returns the exit
// status.
#pragma once

namespace zel {

int run_zeldark(int argc, char** argv);

}  // namespace zel
