// What the Windows side of the I/O layer shares: the program works in UTF-8 and the system takes
// UTF-16, so names are converted at this edge; the system's errors become errno values, which
// the messages print as on every other platform.
#pragma once

#if defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel::windows {

std::wstring wide_of(std::string_view utf8);
std::string utf8_of(std::wstring_view wide);

// The name to hand the system's file functions: beyond 259 characters as a full path with the
// \\?\ prefix, which lifts the length limit; as typed otherwise.
std::wstring file_name_of(const std::string& utf8_path);

// The errno value closest to a GetLastError() code (EIO for the rest).
int errno_of(unsigned long error);

// A file opened for reading (a HANDLE), or nullptr with GetLastError() set. A directory does
// not open, as with fopen; others may write, rename or delete the file meanwhile.
void* open_for_reading(const std::string& utf8_path);
// ReadFile from the start until `size` bytes or the end, their count in `total`; the errno of a
// failure, or 0.
int read_from_start(void* file, std::uint8_t* out, std::size_t size, std::size_t& total);
// The same from `offset` on.
int read_from(void* file, std::uint64_t offset, std::uint8_t* out, std::size_t size,
              std::size_t& total);

// The wide command line of wmain as UTF-8 strings, in an argv of the usual shape.
class utf8_command_line {
  public:
    utf8_command_line(int argc, wchar_t** argv);
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

}  // namespace zel::windows

#endif
