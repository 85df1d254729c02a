// What the reliability tests share: a scratch directory laid out as a user's, the program run
// there, and a snapshot of every file to show what a run changed.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"
#include "zel_version.hpp"

namespace zel::test {

inline const std::string banner = "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT "\n\n";

// The seeded random frame cut or extended (by its own bytes) to `size` bytes.
std::vector<std::uint8_t> frame_of_size(std::size_t size);
// A gain file holding `gain` everywhere, cut or extended to `size` bytes.
std::vector<std::uint8_t> gain_file_of_size(std::uint16_t gain, std::size_t size);

// Every file and directory below `dir` by relative path; directories map to "/", anything
// neither a regular file nor a directory (a FIFO) to "|", without opening it.
using file_snapshot = std::map<std::string, std::vector<std::uint8_t>>;
file_snapshot snapshot(const fs::path& dir);
// "" when both are the same, else the names added, removed and changed (contents are too long to
// show).
std::string changes_between(const file_snapshot& before, const file_snapshot& after);

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory does not
// fit a memory limit.
inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Sets an environment variable for the children started while it lives.
class scoped_environment {
  public:
    scoped_environment(const char* name, const std::string& value);
    ~scoped_environment();
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

  private:
    const char* name_;
};

// A scratch directory with the program named bin/zel2rgb, so that its gain file is
// bin/zel_flat.raw.
class converter_fixture {
  protected:
    run_result run(const std::vector<std::string>& args, bool as_nobody = false) const {
        return run_converter_binary(args, {dir.path(), "bin/zel2rgb", as_nobody});
    }
#if !defined(_WIN32)
    run_result run(const std::vector<std::string>& args, const controlled_run& control,
                   bool as_nobody = false) const {
        return run_controlled(ZEL2RGB_BINARY, args, {dir.path(), "bin/zel2rgb", as_nobody},
                              control);
    }
#endif
    void put_gains(const std::vector<std::uint8_t>& bytes) const;
    // Lets 'nobody' into the scratch directory, and write there when `writable`.
    void open_to_nobody(bool writable) const;

    temp_dir dir;
};

}  // namespace zel::test
