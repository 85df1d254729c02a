// The text of an errno value, as the messages show it ("Permission denied"). strerror may keep
// its text in one buffer for every thread, and a batch's workers report failures at once: this
// one writes into a buffer of the caller's.
#pragma once

#include <string>

namespace zel {

// Throws std::bad_alloc when the text cannot be held.
std::string error_text(int error);

}  // namespace zel
