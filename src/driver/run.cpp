#include "driver/run.hpp"

#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/cli_shared.hpp"
#include "driver/conversion.hpp"
#include "driver/fault.hpp"
#include "driver/frame.hpp"
#include "driver/mapped_file.hpp"
#include "driver/output_file.hpp"
#include "driver/paths.hpp"
#include "output/flat_field.hpp"
#include "output/png_writer.hpp"

namespace zel {

namespace {

constexpr const char* banner = "KAV ZEL RAW to RGB conversion tool v0.3b\n";
constexpr const char* usage = "Usage: ZEL2RGB <filename.raw>";

// Statuses the environment sees; -1 reaches a shell as 255.
constexpr int status_success = 0;
constexpr int status_failure = 1;
constexpr int status_bad_input = -1;

int out_of_memory() {
    std::printf("ERROR out of memory\n");
    return status_failure;
}

// The gains of a run: the gain file mapped where the host's byte order is the file's, decoded
// otherwise, unity when there is no file.
struct run_gains {
    std::optional<mapped_file> file;
    flat_field decoded;

    gain_span view() const {
        if (!decoded.empty()) return gains_of(decoded);
        return gain_span{reinterpret_cast<const std::uint16_t*>(file->bytes().data()),
                         flat_field_gains};
    }
};

// Gains from the file beside the program, unity when there is none; nullopt for a short file.
std::optional<run_gains> load_flat_field(const std::string& path) {
    allocation_point(
        fault_point::gains);  // the file's bytes: mapped, or copied where they cannot be
    run_gains gains{mapped_file::open(path, flat_field_bytes), {}};
    if (!gains.file) std::printf("%s flatfield not found", path.c_str());
    std::optional<std::span<const std::uint8_t>> bytes;
    if (gains.file) bytes = gains.file->bytes();
    if (bytes && bytes->size() < flat_field_bytes) {
        std::printf("ERROR reading %s: %zu bytes, a flatfield needs %zu\n", path.c_str(),
                    bytes->size(), flat_field_bytes);
        return std::nullopt;
    }
    if (!bytes || std::endian::native != std::endian::little) {
        gains.decoded = *flat_field_of(bytes);
    } else {
        // Where other hosts decode or a missing file takes unity gains; the mapping serves here,
        // but the run keeps the same steps, and the same failures, on every host.
        allocation_point(fault_point::gains);
    }
    return gains;
}

// The conversion runs while the PNG is written: the encoder takes each row as it becomes final.
int write_output(const std::string& input_path, const std::string& output_path, raw_frame frame,
                 gain_span gains) {
    output_file output{output_path};
    if (!output.is_open()) {
        std::printf("Error opening %s for output", output_path.c_str());
        return status_failure;
    }
    const png_result png = write_converted_png(output.stream(), frame, gains);
    switch (png.failure) {
        case png_failure::none:
            break;
        case png_failure::write_struct:
            std::printf("An internal error #1 occured.");
            return status_failure;
        case png_failure::info_struct:
            std::printf("An internal error #2 occured.");
            return status_failure;
        case png_failure::out_of_memory:
            return out_of_memory();
        case png_failure::library:
            std::printf("Error writing %s: %s\n", output_path.c_str(), png.reason.c_str());
            return status_failure;
    }
    if (const int error = output.commit(); error != 0) {
        std::printf("Error writing %s: %s\n", output_path.c_str(), std::strerror(error));
        return status_failure;
    }
    std::printf("%s -> %s : Done!", input_path.c_str(), output_path.c_str());
    return status_success;
}

int convert(const std::string& program_path, const std::string& input_path) {
    allocation_point(fault_point::frame);
    std::vector<std::uint8_t> bytes(raw_frame_bytes);
    const std::optional<std::size_t> bytes_read = read_prefix(input_path, bytes);
    if (!bytes_read) {
        std::printf("ERROR opening %s\n", input_path.c_str());
        return status_bad_input;
    }
    const std::optional<raw_frame> frame = frame_of({bytes.data(), *bytes_read});
    if (!frame) {
        std::printf("ERROR reading %s: %zu bytes, a frame needs %zu\n", input_path.c_str(),
                    *bytes_read, raw_frame_bytes);
        return status_bad_input;
    }

    const std::optional<run_gains> gains = load_flat_field(flat_field_path_of(program_path));
    if (!gains) return status_bad_input;

    return write_output(input_path, output_name_of(input_path), *frame, gains->view());
}

}  // namespace

int run_converter(int argc, char** argv) {
    std::puts(banner);
    if (argc < 2) {
        std::puts(usage);
        return status_failure;
    }
    if (const std::optional<int> status = help_or_version(argc, argv, usage)) return *status;
    try {
        return convert(argv[0], argv[1]);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
}

}  // namespace zel
