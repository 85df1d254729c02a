#include "apps/zel2rgb/output_claims.hpp"

#include "apps/paths.hpp"
#include "core/frame.hpp"
#include "io/platform.hpp"

namespace zel {

namespace {

// Looked at, not read: the frame's own reading comes later, on a worker.
bool could_be_frame(const std::string& name) {
    const path_status status = status_of(name);
    return status.regular && status.size >= raw_frame_bytes;
}

}  // namespace

std::string output_claims::refusal_of(const std::string& name) {
    // Refused when it is read, before the file system could cut the name at the NUL.
    if (name.find('\0') != std::string::npos) return {};
    const std::optional<file_identity> input = identity_of(name);
    if (input && input == gain_file_) return "ERROR " + name + " is the gain file\n";
    // Converted, it would come out black: the dark taken from itself.
    if (input && input == dark_frame_) return "ERROR " + name + " is the dark frame\n";

    // Only a file that can be a frame claims its picture: a missing, short or odd file listed
    // before the frame of the same name fails on its own and leaves the picture to the frame.
    if (!could_be_frame(name)) return {};
    const std::string output = output_name_of(name, output_directory_, format_);
    const auto [entry, claimed] = claims_.try_emplace(place_key_of(output), claim{name, input});
    if (claimed) return {};
    const claim& earlier = entry->second;
    // A frame that is not there fails when it is read; listed again, under any name for the same
    // place, it is the same frame.
    const bool same_input = input || earlier.input
                                ? input == earlier.input
                                : place_key_of(name) == place_key_of(earlier.first);
    if (same_input) return {};
    return "ERROR " + output + " is also the output of " + earlier.first + "\n";
}

}  // namespace zel
