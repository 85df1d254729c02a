#include "driver/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zel {

namespace {

// The directory part as the file system sees it: only '/' separates there.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// mkstemp creates files as 0600; a finished output gets what any new file would.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

output_file::output_file(std::string final_path) : final_path_(std::move(final_path)) {
    // A short fixed name, so that a long output name cannot make the temporary name too long.
    std::string pattern = directory_of(final_path_) + ".zel2rgb-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return;
    temp_path_.assign(name.data());
    if (::fchmod(fd, new_file_mode()) != 0 || (stream_ = ::fdopen(fd, "wb")) == nullptr) {
        ::close(fd);
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

output_file::~output_file() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

int output_file::commit() {
    errno = 0;
    int error = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) error = errno != 0 ? errno : EIO;
    if (error == 0 && ::fsync(::fileno(stream_)) != 0) error = errno;
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (error == 0 && closed != 0) error = errno;
    if (error == 0 && std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) error = errno;
    committed_ = error == 0;
    return error;
}

}  // namespace zel
