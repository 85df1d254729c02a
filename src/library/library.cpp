// The public library over the converter's own pieces: the conversion of convert/, the per-frame
// file sequence and the failure table of apps/. Only the values change hands here; the words
// stay the failure table's.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "apps/failures.hpp"
#include "apps/paths.hpp"
#include "apps/pictures.hpp"
#include "apps/zel2rgb/frame_file.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "io/cpu_budget.hpp"
#include "io/gain_file.hpp"
#include "output/quantise.hpp"
#include "zel2rgb/zel2rgb.hpp"

namespace zel2rgb {

// The code below checks a span against the public constants and then hands it on as the
// converter's own fixed size (dark_refusal does so with the dark), so the two sets must agree. The
// sample count can equal a byte count because an 8-bit sample is one byte; 16-bit rows take twice
// as many.
static_assert(frame_bytes == zel::raw_frame_bytes && gain_file_bytes == zel::flat_field_bytes &&
              rgb_samples == zel::rgb_rows_bytes);

namespace {

// The failure table's failures as the public kinds. A missing gain file, a note to the program,
// is a refusal here; an unreadable dark is the programs' alone (the library reads no dark file).
constexpr std::pair<zel::failure, failure_kind> kinds[] = {
    {zel::failure::frame_unopened, failure_kind::frame_unopened},
    {zel::failure::frame_unreadable, failure_kind::frame_unreadable},
    {zel::failure::frame_short, failure_kind::frame_short},
    {zel::failure::frame_is_picture, failure_kind::frame_is_picture},
    {zel::failure::gains_missing, failure_kind::gains_unreadable},
    {zel::failure::gains_short, failure_kind::gains_short},
    {zel::failure::gains_unreadable, failure_kind::gains_unreadable},
    {zel::failure::dark_wrong_size, failure_kind::dark_wrong_size},
    {zel::failure::output_not_picture, failure_kind::output_not_picture},
    {zel::failure::output_unavailable, failure_kind::output_unavailable},
    {zel::failure::output_unwritable, failure_kind::output_unwritable},
    {zel::failure::png_write_struct, failure_kind::png_write_struct},
    {zel::failure::png_info_struct, failure_kind::png_info_struct},
    {zel::failure::out_of_memory, failure_kind::out_of_memory},
    {zel::failure::frame_is_tiff, failure_kind::frame_is_tiff},
    {zel::failure::frame_is_fits, failure_kind::frame_is_fits},
    {zel::failure::output_not_tiff, failure_kind::output_not_tiff},
    {zel::failure::output_not_fits, failure_kind::output_not_fits},
};

// Takes the first row whose inner failure matches; no inner failure has two rows. One without a
// row, such as the unreadable dark, comes out as out_of_memory, so a new failure that the library
// can meet needs its row in the table.
failure_kind kind_of(zel::failure what) {
    for (const auto& [inner, outer] : kinds) {
        if (inner == what) return outer;
    }
    return failure_kind::out_of_memory;
}

// The table read backwards, for message_of. Two rows lead to gains_unreadable, and the one for
// gains_missing comes first, so it is passed over to reach the row that was meant. Kinds without a
// row, such as wrong_buffer_size and unusable_name, give nullopt.
std::optional<zel::failure> inner_of(failure_kind kind) {
    for (const auto& [inner, outer] : kinds) {
        if (outer == kind && inner != zel::failure::gains_missing) return inner;
    }
    return std::nullopt;
}

// Only the faults that have no errno become a problem here. A system error is told by the
// failure's error field instead, which failure_of fills beside this value.
file_problem problem_of(const zel::file_fault& fault) {
    switch (fault.what) {
        case zel::file_fault::kind::not_regular:
            return file_problem::not_regular;
        case zel::file_fault::kind::kept_changing:
            return file_problem::changed_while_read;
        case zel::file_fault::kind::none:
        case zel::file_fault::kind::error:
            break;
    }
    return file_problem::none;
}

// The way back from problem_of, so that message_of can ask the failure table for its reason text.
// Without a problem the errno is taken as the fault, even when it is 0: a fault of kind none does
// not come back as none.
zel::file_fault fault_of(const failure& what) {
    switch (what.problem) {
        case file_problem::not_regular:
            return {zel::file_fault::kind::not_regular, 0};
        case file_problem::changed_while_read:
            return {zel::file_fault::kind::kept_changing, 0};
        case file_problem::none:
            break;
    }
    return {zel::file_fault::kind::error, what.error};
}

// Keeps the errno only for a fault of kind error, so that a stale number never stands beside a
// problem such as not_regular.
failure failure_of(const zel::file_fault& fault, failure_kind kind, std::uint64_t bytes = 0) {
    return {kind, fault.what == zel::file_fault::kind::error ? fault.error : 0, bytes,
            problem_of(fault)};
}

// A conversion's failure as the value the callers get: a failed write's errno where one tells.
failure failure_of(const zel::conversion_result& result) {
    // An empty failure is the success value: callers test it with !, as from_file and the 16-bit
    // convert do.
    if (result.failure == zel::conversion_failure::none) return {};
    if (result.failure == zel::conversion_failure::out_of_memory) {
        return {failure_kind::out_of_memory, ENOMEM};
    }
    // convert_with turns a short frame away before it converts, with the frame's size; a failure
    // made here carries no size.
    if (result.failure == zel::conversion_failure::short_frame) return {failure_kind::frame_short};
    return {kind_of(zel::failure_of(result.failure)), result.error};
}

zel::sample_depth depth_of(depth bits) {
    return bits == depth::sixteen ? zel::sample_depth::sixteen : zel::sample_depth::eight;
}

// The standard level, and a value outside the enumeration, leave the switch and end at the last
// line. format_of treats png the same way.
zel::png_compression compression_of(png_compression level) {
    switch (level) {
        case png_compression::fast:
            return zel::png_compression::fast;
        case png_compression::fastest:
            return zel::png_compression::fastest;
        case png_compression::small:
            return zel::png_compression::small;
        case png_compression::standard:
            break;
    }
    return zel::png_compression::standard;
}

zel::picture_format format_of(picture_format format) {
    switch (format) {
        case picture_format::tiff:
            return zel::picture_format::tiff;
        case picture_format::fits:
            return zel::picture_format::fits;
        case picture_format::png:
            break;
    }
    return zel::picture_format::png;
}

// What a TIFF's or a FITS's header says of the gains and the dark in hand.
zel::picture_notes notes_of(const options& settings) {
    constexpr const char* in_memory = "(in memory)";
    zel::picture_notes notes;
    // Gains loaded by from_file carry their path; those from from_bytes have an empty name and are
    // noted as in memory. Unity gains leave the note as it starts. The dark has no name to give,
    // since it reaches the library only as bytes.
    if (!settings.flat_field.unity()) {
        notes.flat_file =
            settings.flat_field.file_name().empty() ? in_memory : settings.flat_field.file_name();
    }
    if (!settings.dark.empty()) notes.dark_file = in_memory;
    return notes;
}

// Zero threads stands for as many as the CPUs this process may use.
std::uint32_t threads_of(const options& settings) {
    return settings.threads != 0 ? settings.threads : zel::usable_cpu_count();
}

// The dark as the conversion takes it, or the refusal of one that is not exactly a frame.
std::optional<failure> dark_refusal(const options& settings, zel::conversion_options& into) {
    // An empty dark means that none is subtracted. It is no refusal, and the conversion's dark
    // stays unset.
    if (settings.dark.empty()) return std::nullopt;
    // The size must match exactly, unlike a frame's, which convert_with refuses only when it is
    // too short. The failure carries the size that was given, for the message.
    if (settings.dark.size() != frame_bytes) {
        return failure{failure_kind::dark_wrong_size, 0, settings.dark.size()};
    }
    // A view of the caller's bytes, not a copy: they must stay in place until the conversion has
    // ended.
    into.dark = settings.dark.first<zel::raw_frame_bytes>();
    return std::nullopt;
}

// The frame checked first, as the program checks a frame file before anything else: an earlier
// picture whatever its size, then its size.
failure convert_with(std::span<const std::uint8_t> frame, const options& settings,
                     zel::sample_depth bits, std::span<std::uint8_t> rows,
                     std::vector<std::uint8_t>* png, picture_format format = picture_format::png) {
    // Must come before the size check: a small PNG is shorter than a frame and would otherwise be
    // reported as a short frame instead of as a picture.
    if (const std::optional<zel::picture_format> picture = zel::picture_format_of_bytes(frame)) {
        return {kind_of(zel::frame_is_picture_of(*picture))};
    }
    if (frame.size() < frame_bytes) return {failure_kind::frame_short, 0, frame.size()};
    zel::conversion_options conversion;
    conversion.depth = bits;
    conversion.compression = compression_of(settings.compression);
    conversion.format = format_of(format);
    conversion.notes = notes_of(settings);
    if (const std::optional<failure> refused = dark_refusal(settings, conversion)) return *refused;
    // Left without a value for unity gains, which is how the conversion learns that there is no
    // gain file; otherwise a view into the buffer that the settings hold.
    std::optional<std::span<const std::uint8_t>> gain_bytes;
    if (!settings.flat_field.unity()) gain_bytes = settings.flat_field.bytes();
    // The callers choose between two ways out: convert passes `rows` to be filled and no vector,
    // while convert_to_png and convert_to_picture pass empty rows and take the encoded bytes from
    // the result.
    zel::conversion_result result =
        zel::convert_frame({frame, gain_bytes, threads_of(settings), conversion, rows}, nullptr);
    // The caller's vector is replaced only on success; after a failure it still holds what it held
    // before.
    if (png != nullptr && result.failure == zel::conversion_failure::none) {
        *png = std::move(result.bytes);
    }
    return failure_of(result);
}

// The system would open the name up to its first NUL byte: another file than the one named.
bool holds_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// 16-bit channels as the pipeline and the PNG hold them, most significant byte first, in place:
// the same swap both ways.
void swap_to_or_from_big_endian(std::span<std::uint16_t> samples) {
    // On a little-endian host 0x1234 lies in memory as 34 12. The shifts give 0x123412, which the
    // cast cuts to 0x3412, lying as 12 34. A big-endian host already has that order, and nothing
    // is done.
    if constexpr (std::endian::native == std::endian::little) {
        for (std::uint16_t& sample : samples) {
            sample = static_cast<std::uint16_t>((sample >> 8U) | (sample << 8U));
        }
    }
}

// Does not check the size of `rows`: each caller has compared its sample count with rgb_samples
// first. `png` is replaced only when the encoding succeeded.
failure encode(std::span<const std::uint8_t> rows, zel::sample_depth bits,
               std::vector<std::uint8_t>& png, png_compression level,
               picture_format format = picture_format::png) {
    try {
        zel::conversion_options conversion;
        conversion.compression = compression_of(level);
        conversion.format = format_of(format);
        // Finished pixels do not tell which gains or dark went into them, so the notes say that
        // this is unknown rather than that there were none.
        conversion.notes = {"(not recorded)", "(not recorded)"};
        zel::png_bytes encoded = zel::encode_picture_in_memory(rows, bits, conversion);
        if (encoded.result.failure != zel::conversion_failure::none) {
            // Wrapped as a conversion's result so that the same failure_of maps it, with the errno
            // kept.
            return failure_of(
                zel::conversion_result{encoded.result.failure, {}, {}, encoded.result.error});
        }
        png = std::move(encoded.bytes);
        return {};
    } catch (const std::bad_alloc&) {
        return {failure_kind::out_of_memory, ENOMEM};
    }
}

// 16-bit channels in the host's order into the pipeline's, then encoded.
failure encode_sixteen(std::span<const std::uint16_t> rgb, std::vector<std::uint8_t>& bytes,
                       png_compression level, picture_format format) {
    if (rgb.size() != rgb_samples) return {failure_kind::wrong_buffer_size, 0, rgb.size()};
    try {
        // Swapped in a copy, because the caller's samples are const. The copy costs a second
        // picture's worth of memory, and running out of it is reported like any other lack of
        // memory.
        std::vector<std::uint16_t> stored(rgb.begin(), rgb.end());
        swap_to_or_from_big_endian(stored);
        return encode({reinterpret_cast<const std::uint8_t*>(stored.data()), 2 * rgb_samples},
                      zel::sample_depth::sixteen, bytes, level, format);
    } catch (const std::bad_alloc&) {
        return {failure_kind::out_of_memory, ENOMEM};
    }
}

}  // namespace

// The two kinds that only the library has get their words here; the rest go back through inner_of
// to the failure table. A kind found in neither place gives an empty text. Trailing newlines are
// stripped, so the caller gets a bare line.
std::string message_of(const failure& what, std::string_view name) {
    std::string text;
    // For this kind `bytes` holds a count of samples, as the size checks of convert and the
    // encoders put it there.
    if (what.kind == failure_kind::wrong_buffer_size) {
        text = "RGB buffer of " + std::to_string(what.bytes) + " samples, a picture needs " +
               std::to_string(rgb_samples);
    } else if (what.kind == failure_kind::unusable_name) {
        // Its NUL bytes shown, not ending the text where it is passed as a C string.
        text = "ERROR no file can be named \"";
        for (const char c : name) {
            if (c == '\0') {
                text += "\\0";
            } else {
                text += c;
            }
        }
        text += '"';
    } else if (const std::optional<zel::failure> inner = inner_of(what.kind)) {
        // Only these kinds can carry a fault worth explaining; for the others the table gets an
        // empty reason.
        const bool has_reason = what.kind == failure_kind::frame_unreadable ||
                                what.kind == failure_kind::gains_unreadable ||
                                what.kind == failure_kind::output_unwritable;
        text = zel::message_of(*inner, name, what.bytes,
                               has_reason ? zel::reason_of(fault_of(what)) : std::string());
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Empty while no gains have been loaded. Otherwise a view into the shared buffer, valid only as
// long as some owner keeps that buffer.
std::span<const std::uint8_t> gains::bytes() const noexcept {
    if (bytes_ == nullptr) return {};
    return {bytes_->data(), gain_file_bytes};
}

// Bytes beyond gain_file_bytes are dropped, and the rest is copied, so the caller may free its own
// afterwards. The copy is complete before `into` changes: a refusal or a lack of memory leaves the
// earlier gains in place.
failure gains::from_bytes(std::span<const std::uint8_t> bytes, gains& into) {
    if (!zel::holds_flat_field(bytes.size())) {
        return {failure_kind::gains_short, 0, bytes.size()};
    }
    try {
        const std::span<const std::uint8_t> used = bytes.first(gain_file_bytes);
        into.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(used.begin(), used.end());
        // Bytes from memory have no file; a name left from an earlier from_file would end up in
        // the picture's notes.
        into.file_name_.clear();
        return {};
    } catch (const std::bad_alloc&) {
        return {failure_kind::out_of_memory, ENOMEM};
    }
}

failure gains::from_file(const std::string& path, gains& into) {
    if (holds_nul(path)) return {failure_kind::unusable_name};
    try {
        const zel::gain_file file = zel::read_gain_file(path);
        const std::optional<zel::failure> refused = zel::failure_of(file);
        if (!refused) {
            const failure taken = from_bytes(file.bytes(), into);
            // Set after from_bytes, which clears the name.
            if (!taken) into.file_name_ = path;
            return taken;
        }
        // Covers a missing file too, which kind_of turns into gains_unreadable. The size goes
        // along for the message on a short file.
        return failure_of(file.fault, kind_of(*refused), file.size);
    } catch (const std::bad_alloc&) {
        return {failure_kind::out_of_memory, ENOMEM};
    }
}

failure convert(std::span<const std::uint8_t> frame, std::span<std::uint8_t> rgb,
                const options& settings) {
    if (rgb.size() != rgb_samples) return {failure_kind::wrong_buffer_size, 0, rgb.size()};
    return convert_with(frame, settings, zel::sample_depth::eight, rgb, nullptr);
}

failure convert(std::span<const std::uint8_t> frame, std::span<std::uint16_t> rgb,
                const options& settings) {
    if (rgb.size() != rgb_samples) return {failure_kind::wrong_buffer_size, 0, rgb.size()};
    // The pipeline writes its big-endian bytes straight into the caller's samples, so no second
    // buffer is needed; size_bytes() is twice rgb_samples.
    const std::span<std::uint8_t> rows{reinterpret_cast<std::uint8_t*>(rgb.data()),
                                       rgb.size_bytes()};
    const failure failed = convert_with(frame, settings, zel::sample_depth::sixteen, rows, nullptr);
    // Only a finished picture is put into the host's order; after a failure the buffer's contents
    // are not to be used.
    if (!failed) swap_to_or_from_big_endian(rgb);
    return failed;
}

failure convert_to_png(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& png,
                       const options& settings, depth bits) {
    return convert_with(frame, settings, depth_of(bits), {}, &png);
}

failure encode_png(std::span<const std::uint8_t> rgb, std::vector<std::uint8_t>& png,
                   png_compression level) {
    if (rgb.size() != rgb_samples) return {failure_kind::wrong_buffer_size, 0, rgb.size()};
    return encode(rgb, zel::sample_depth::eight, png, level);
}

failure encode_png(std::span<const std::uint16_t> rgb, std::vector<std::uint8_t>& png,
                   png_compression level) {
    return encode_sixteen(rgb, png, level, picture_format::png);
}

failure encode_picture(std::span<const std::uint8_t> rgb, std::vector<std::uint8_t>& bytes,
                       picture_format format) {
    if (rgb.size() != rgb_samples) return {failure_kind::wrong_buffer_size, 0, rgb.size()};
    return encode(rgb, zel::sample_depth::eight, bytes, png_compression::standard, format);
}

failure encode_picture(std::span<const std::uint16_t> rgb, std::vector<std::uint8_t>& bytes,
                       picture_format format) {
    return encode_sixteen(rgb, bytes, png_compression::standard, format);
}

failure convert_to_picture(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& bytes,
                           picture_format format, const options& settings, depth bits) {
    return convert_with(frame, settings, depth_of(bits), {}, &bytes, format);
}

failure convert_file(const std::string& frame_path, const std::string& output_path,
                     const options& settings, depth bits, picture_format format) {
    // An empty output path is refused here, while an empty frame path is left to fail when the
    // sequence opens it.
    if (holds_nul(frame_path) || holds_nul(output_path) || output_path.empty()) {
        return {failure_kind::unusable_name};
    }
    zel::frame_settings run;
    run.threads = threads_of(settings);
    run.options.depth = depth_of(bits);
    run.options.compression = compression_of(settings.compression);
    run.options.format = format_of(format);
    run.options.notes = notes_of(settings);
    // Checked before the sequence starts, so a dark of the wrong size is refused without touching
    // the frame or the output.
    if (const std::optional<failure> refused = dark_refusal(settings, run.options)) {
        return *refused;
    }
    // Gains in hand, or none: a missing file's unity gains, without its note. The sequence only
    // reads them; the deleter leaves them to their owner.
    zel::gain_file gains;
    if (!settings.flat_field.unity()) {
        gains.status = zel::gain_file::state::read;
        // The cast is needed only because the holder's pointer is not const. `settings` must
        // outlive the run, since nothing is copied.
        gains.memory = {const_cast<std::uint8_t*>(settings.flat_field.bytes().data()),
                        [](std::uint8_t*) {}};
        gains.size = gain_file_bytes;
    }
    // Points to the local above, which lives until this function returns, after the sequence is
    // done.
    run.gains = &gains;
    run.output_path = output_path;
    run.signals = zel::ending_signals::left_alone;
    run.records_sources = false;  // the gains and the dark in hand come from no file
    try {
        // Allocated inside the try, so that a lack of memory becomes a failure value instead of an
        // exception to the caller.
        std::vector<std::uint8_t> frame_buffer(frame_bytes);
        const zel::frame_outcome outcome = zel::convert_frame_file(frame_path, frame_buffer, run);
        if (!outcome.refused) return {};
        // Each refusal brings its own detail: a short frame its byte count, an unreadable one its
        // fault (an errno or a problem), and the others the errno alone.
        if (outcome.refused == zel::failure::frame_short) {
            return {failure_kind::frame_short, 0, outcome.bytes};
        }
        if (outcome.refused == zel::failure::frame_unreadable) {
            return failure_of(outcome.fault, failure_kind::frame_unreadable);
        }
        return {kind_of(*outcome.refused), outcome.error};
    } catch (const std::bad_alloc&) {
        return {failure_kind::out_of_memory, ENOMEM};
    }
}

// convert_file takes its output path as given and never calls this; a caller who wants the
// programs' naming asks for the name first.
std::string output_name(std::string_view frame_path, picture_format format) {
    return zel::output_name_of(frame_path, {}, format_of(format));
}

}  // namespace zel2rgb
