/*
 * Makes the inputs for runs of the converter and shows what a run did to the files around it. A
 * test takes a snapshot of a directory before and after a run and passes both to the comparison,
 * whose text is empty when nothing changed. The fixture's helpers prepare the scratch directory
 * that such a run works in.
 */
#include "reliability_support.hpp"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/flat_field.hpp"

namespace zel::test {

std::vector<std::uint8_t> frame_of_size(std::size_t size) {
    const std::vector<std::uint8_t> frame = random_frame(42);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = frame[i % frame.size()];
    return bytes;
}

std::vector<std::uint8_t> gain_file_of_size(std::uint16_t gain, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Low byte first: a gain of 0x8001 gives 01 80 01 80, and an odd size ends on a low byte.
        bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? gain & 0xFFU : gain >> 8U);
    }
    return bytes;
}

file_snapshot snapshot(const fs::path& dir) {
    file_snapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = utf8_of(fs::relative(entry.path(), dir));
        // Both tests follow symbolic links, so a link to a regular file is recorded with its
        // target's bytes.
        files[name] = entry.is_directory()      ? std::vector<std::uint8_t>{'/'}
                      : entry.is_regular_file() ? read_file(entry)
                                                : std::vector<std::uint8_t>{'|'};
    }
    return files;
}

std::string changes_between(const file_snapshot& before, const file_snapshot& after) {
    std::string changes;
    for (const auto& [name, bytes] : after) {
        const auto earlier = before.find(name);
        if (earlier == before.end()) {
            changes += "added " + name + "; ";
        } else if (earlier->second != bytes) {
            changes += "changed " + name + "; ";
        }
    }
    // The first pass walks only the later names, so a removed file needs this second one.
    for (const auto& [name, bytes] : before) {
        if (!after.contains(name)) changes += "removed " + name + "; ";
    }
    return changes;
}

// Only the pointer is kept, and the destructor uses it again: the name must outlive the object.
scoped_environment::scoped_environment(const char* name, const std::string& value) : name_(name) {
    set_environment(name, value);
}

scoped_environment::~scoped_environment() {
    unset_environment(name_);
}

void converter_fixture::put_gains(const std::vector<std::uint8_t>& bytes) const {
    fs::create_directories(dir / "bin");
    write_file(dir / "bin/zel_flat.raw", bytes);
}

void converter_fixture::open_to_nobody(bool writable) const {
    fs::permissions(dir.path(), writable ? fs::perms::all : fs::perms(0755));
    // The program's directory stays closed to writing in both cases. It is skipped when absent, so
    // create it before calling this.
    if (fs::exists(dir / "bin")) fs::permissions(dir / "bin", fs::perms(0755));
}

}  // namespace zel::test
