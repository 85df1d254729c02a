// The watch's loop: the folder, the calibration, the workers and the console started, then
// events waited for and handed on until a stop request or the folder's end, then the summary.
#pragma once

#include "apps/zel2rgb/watch_state.hpp"

namespace zel {

// Returns the exit status, or ends the process where a console takes no bytes.
int watch_folder(const watch_settings& settings);

}  // namespace zel
