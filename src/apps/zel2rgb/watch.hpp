// `zel2rgb --watch DIR [options]`: every frame that a writer finishes in DIR converted as the
// batch converts it, until a signal stops the watch or the folder goes away.
#pragma once

namespace zel {

// argv[1] is "--watch". Returns the exit status.
int run_watch(int argc, char** argv, const char* help);

}  // namespace zel
