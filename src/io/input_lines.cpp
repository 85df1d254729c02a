#include "io/input_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/platform.hpp"

namespace zel {

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;

}  // namespace

input_lines::input_lines(int fd, std::size_t longest, char separator)
    : fd_(fd), longest_(longest), separator_(separator), buffer_(chunk_bytes) {}

// Appends what one read gives; false at the end of the input or on an error.
bool input_lines::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Only a line that may still be kept grows the buffer: at most to `longest_` and its '\n'.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
        const long n = read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

std::optional<input_line> input_lines::next() {
    std::size_t searched = begin_;
    for (;;) {
        const char* data = buffer_.data();
        if (const void* newline = std::memchr(data + searched, separator_, end_ - searched)) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(newline) - data);
            const std::size_t length = at - begin_;
            const std::size_t first = begin_;
            begin_ = searched = at + 1;
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            if (length > longest_) return input_line{{}, true};
            return input_line{std::string(data + first, length)};
        }
        if (skipping_) {
            begin_ = end_ = 0;  // what came of the line so far: dropped
        } else if (end_ - begin_ > longest_) {
            begin_ = end_ = 0;
            skipping_ = true;
            return input_line{{}, true};
        }
        const std::size_t pending = end_ - begin_;  // searched already
        if (ended_ || !fill()) {
            ended_ = true;
            skipping_ = false;
            if (pending == 0) return std::nullopt;
            input_line line{std::string(buffer_.data() + begin_, pending)};
            begin_ = end_;
            return line;
        }
        searched = begin_ + pending;
    }
}

}  // namespace zel
