// An output file that appears under its name only once it is complete: written to a temporary
// file in the same directory, then renamed over the final path.
#pragma once

#include <cstdio>
#include <string>

namespace zel {

class output_file {
  public:
    // Creates the temporary file beside `final_path`; check is_open() afterwards.
    explicit output_file(std::string final_path);
    ~output_file();  // removes the temporary file unless commit() succeeded
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    std::FILE* stream() const { return stream_; }

    // Flushes, syncs and closes the temporary file and renames it over the final path.
    // Returns 0 or the errno of the first step that failed; on failure nothing is left behind.
    int commit();

  private:
    std::string final_path_;
    std::string temp_path_;
    int fd_ = -1;  // the stream's descriptor; a test build's stream has no fileno
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

}  // namespace zel
