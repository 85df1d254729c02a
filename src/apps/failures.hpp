// The failures as the programs end on them: each one's exit status, and the words of a frame's
// fate beside the failures' own (frame/failures.hpp), so that a single run, a batch, a watch and
// zelflat say each one alike.
#pragma once

#include <string>
#include <string_view>

#include "core/error_text.hpp"
#include "core/failure.hpp"
#include "frame/failures.hpp"
#include "frame/frame_read.hpp"

namespace zel {

// The exit status a run ends with after `what`.
int status_of(failure what);

// A conversion's success: "IN -> OUT : Done!", without a line end.
std::string done_message(std::string_view input, std::string_view output);

// A frame left alone by `--update`, its picture current: "IN -> OUT : up to date", without a
// line end.
std::string up_to_date_message(std::string_view input, std::string_view output);

// The message of a refused frame file, as a single run prints it.
std::string message_of(const frame_read& read, const std::string& path);

}  // namespace zel
