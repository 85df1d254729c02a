// What a batch refuses of a frame as it takes the frame from its list, in list order: the gain
// file in use, the dark frame in use, and an output that an earlier, different frame of the batch
// has claimed. A frame claims its output at that moment, whatever then becomes of its conversion,
// so that which of two frames keeps an output never depends on which worker is faster.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "io/file_identity.hpp"
#include "output/picture_format.hpp"

namespace zel {

class output_claims {
  public:
    // `gain_file`: the identity of the gain file the batch read, nullopt for unity gains;
    // `output_directory`: the folder of the pictures (--out), "" for beside each frame;
    // `dark_frame`: the identity of the --dark file, nullopt without one; `format`: the
    // pictures' (--format), which their names end as.
    explicit output_claims(std::optional<file_identity> gain_file,
                           std::string output_directory = {},
                           std::optional<file_identity> dark_frame = std::nullopt,
                           picture_format format = picture_format::png)
        : gain_file_(gain_file),
          dark_frame_(dark_frame),
          output_directory_(std::move(output_directory)),
          format_(format) {}

    // The refusal of frame `name`, a message ended by a line end; "" when it goes on to be
    // converted, having claimed its output unless that was its own already. The same input
    // listed again, under any name that leads to it, is converted again.
    std::string refusal_of(const std::string& name);

  private:
    struct claim {
        std::string first;                   // the frame that claimed the output, as listed
        std::optional<file_identity> input;  // the file it led to, when there was one
    };

    std::optional<file_identity> gain_file_;
    std::optional<file_identity> dark_frame_;
    std::string output_directory_;
    picture_format format_;
    // By place_key_of the output: what is kept grows by one entry an output, never by a frame
    // that repeats one.
    std::unordered_map<std::string, claim> claims_;
};

}  // namespace zel
