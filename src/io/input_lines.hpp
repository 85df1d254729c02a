// The lines of standard input as they arrive, for a list of names that a pipe feeds in. Read with
// read(2) rather than stdio: a thread left waiting on it when the process ends holds no lock that
// the end of the process needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zel {

class input_lines {
  public:
    explicit input_lines(int fd = 0);

    // The next line without its '\n' (a last line without one counts too); nullopt at the end of
    // the input or on a read error.
    std::optional<std::string> next();

  private:
    bool fill();

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace zel
