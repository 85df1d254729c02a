// The first bytes of a file, mapped read-only where the file allows it and read otherwise.
// Mapping spares the converter a copy and a block of fresh memory to fault in, which cost it
// 2 ms of a 45 ms run for the 1.8 MB gain file. A file cut short while mapped would end the run
// with SIGBUS; zelflat replaces the gain file by renaming rather than rewriting it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

class mapped_file {
  public:
    // At most `size` bytes of the file; nullopt when it cannot be opened. A directory opens and
    // holds no bytes.
    static std::optional<mapped_file> open(const std::string& path, std::size_t size);

    mapped_file(mapped_file&& other) noexcept;
    mapped_file& operator=(mapped_file&&) = delete;
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    ~mapped_file();

    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    mapped_file() = default;

    void* mapping_ = nullptr;
    std::size_t mapped_size_ = 0;
    std::vector<std::uint8_t> copy_;  // where the file cannot be mapped
    std::span<const std::uint8_t> bytes_;
};

}  // namespace zel
