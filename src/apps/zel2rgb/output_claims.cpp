#include "apps/zel2rgb/output_claims.hpp"

#include "apps/paths.hpp"

namespace zel {

std::string output_claims::refusal_of(const std::string& name) {
    // Refused when it is read, before the file system could cut the name at the NUL.
    if (name.find('\0') != std::string::npos) return {};
    const std::optional<file_identity> input = identity_of(name);
    if (input && input == gain_file_) return "ERROR " + name + " is the gain file\n";
    // Converted, it would come out black: the dark taken from itself.
    if (input && input == dark_frame_) return "ERROR " + name + " is the dark frame\n";

    const std::string output = output_name_of(name, output_directory_);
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
