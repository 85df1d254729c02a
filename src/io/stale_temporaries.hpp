// The temporaries of runs that died without removing them (SIGKILL, the kernel's out-of-memory
// killer, a crash): a run that writes into a folder removes those it finds there. A live run's
// temporary is told from a dead one's by a hold that only a live run keeps on its own: a lock on
// POSIX systems (output_file.cpp), an open handle on Windows. POSIX systems and Windows each have
// their own implementation (stale_temporaries.cpp, stale_temporaries_windows.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace zel {

// The folder where the temporary of the output `output_path` is made, as remove_stale_temporaries
// takes it: the directory part, "" for the current directory.
std::string temporary_folder_of(const std::string& output_path);

// Removes the temporaries in `directory` ("" for the current one) that no live run holds: only
// the names an output_file makes (".zel2rgb-" and six letters or digits), only regular files,
// never through a symbolic link. Returns how many it removed; a folder that cannot be read, or a
// file that cannot be opened to be held, is left as it is.
std::size_t remove_stale_temporaries(const std::string& directory);

}  // namespace zel
