// An output file that appears under its name only once it is complete: written to a temporary
// file in the same directory, then renamed over the final path. While it exists, the temporary is
// registered, and a signal that ends the process removes it first.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zel {

class output_file {
  public:
    // Creates the temporary file beside `final_path`; check is_open() afterwards. It takes the
    // permission bits (and, where the process may set it, the group) of a regular file it is to
    // replace; a new name gets 0666 less the umask.
    explicit output_file(std::string final_path);
    ~output_file();  // removes the temporary file unless commit() succeeded
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    std::FILE* stream() const { return stream_; }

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
    bool committed_ = false;
};

// Temporaries that exist at the same time, in every thread: creating one more fails like a
// directory that takes no new file.
// A batch has one for each frame in flight, up to 1024.
inline constexpr std::size_t max_open_outputs = 1024;

// Signals and temporaries, process-wide. The signals handled are those whose default action ends
// the process and that it does not ignore: SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
// SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
// SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS and the real-time signals. Their handlers
// are installed with the first output_file (or by stop_requests_to) and stay; by default each
// removes every registered temporary and ends the process with the same signal, as if unhandled.

// Unlinks every registered temporary. Async-signal-safe: a caller's own handler may call it.
void remove_all_temporaries() noexcept;

// For a caller that stops in its own way, such as one running several conversions: the first
// SIGINT, SIGTERM or SIGHUP calls `on_stop(signal)` instead (from the signal handler: it must be
// async-signal-safe, e.g. store to a std::atomic<bool> or volatile std::sig_atomic_t) and the
// process goes on; the next one of them removes every temporary and ends the process. nullptr
// restores the default. The other signals keep their default effect.
void stop_requests_to(void (*on_stop)(int signal));

// For such a caller once it has stopped: ends the process by `signal` with its default action, as
// a shell expects of a program that stopped for it. Returns only when the signal does not end the
// process.
void end_by_signal(int signal);

}  // namespace zel
