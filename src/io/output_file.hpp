// An output file that appears under its name only once it is complete: written to a temporary
// file in the same directory, then renamed over the final path. While it exists, the temporary is
// registered (temporaries.hpp), and a signal that ends the process removes it first
// (stop_signals.hpp).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "io/file_time.hpp"

namespace zel {

// Whether making an output installs the handlers of the ending signals: the programs' do; a
// host process that owns its signals (the Python module's interpreter) keeps its own.
enum class ending_signals { handled, left_alone };

class output_file {
  public:
    // Creates the temporary file beside `final_path`; check is_open() afterwards. It takes the
    // permission bits (and, where the process may set it, the group) of a regular file it is to
    // replace; a new name gets 0666 less the umask. With the signals left alone, a signal that ends
    // the process leaves the temporary behind (an exception or a return still removes it).
    explicit output_file(std::string final_path, ending_signals signals = ending_signals::handled);
    ~output_file();  // removes the temporary file unless commit() succeeded
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    std::FILE* stream() const { return stream_; }

    // The modification time the file is to appear with, set by commit() on the temporary before
    // the rename (its own time otherwise). A file system that refuses it leaves the file's own
    // time, which is never taken for its sources': no failure.
    void set_modified(file_time time) { modified_ = time; }

    // Flushes, syncs and closes the temporary file, renames it over the final path and syncs the
    // directory. Returns 0 or the errno of the first step that failed; nothing is left behind
    // when a step before the rename failed, the complete new file when the directory's sync did.
    int commit();

  private:
    std::string final_path_;
    std::string temp_path_;
    int fd_ = -1;  // the stream's descriptor; a test build's stream has no fileno
    std::FILE* stream_ = nullptr;
    int slot_ = -1;  // in the registry of temporaries
    // Holds the temporary, until it is renamed or removed, as a live run's (stale_temporaries.hpp).
    int hold_fd_ = -1;
    bool committed_ = false;
    std::optional<file_time> modified_;
};

}  // namespace zel
