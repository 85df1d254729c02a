// The lines of standard input as they arrive, for a list of names that a pipe feeds in. Read with
// read(2) rather than stdio: a thread left waiting on it when the process ends holds no lock that
// the end of the process needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zel {

struct input_line {
    std::string text;  // without its '\n'; empty when too long
    // Longer than the reader keeps: its bytes up to its line end are skipped unread by anyone.
    bool too_long = false;
};

class input_lines {
  public:
    // Lines of more than `longest` bytes are reported as too long rather than kept, so that the
    // memory held stays bounded whatever the input (`</dev/zero` is one endless line). Lines end
    // at `separator`: '\n', or NUL for the names `find -print0` writes.
    input_lines(int fd, std::size_t longest, char separator = '\n');

    char separator() const { return separator_; }

    // The next line (a last line without '\n' counts too); nullopt at the end of the input or on a
    // read error. A line too long is reported once its first `longest` + 1 bytes have come; the
    // call after skips the rest of it.
    std::optional<input_line> next();

  private:
    bool fill();

    int fd_;
    std::size_t longest_;
    char separator_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    bool skipping_ = false;  // the rest of a line too long
};

}  // namespace zel
