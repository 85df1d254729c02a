// The Python module `zel2rgb`: the library's conversion taking and giving NumPy arrays. Failures
// become ValueError (sizes and contents), OSError with the errno (files) or MemoryError, with the
// words the programs print. The GIL is released while a frame converts, so that threads of one
// interpreter convert frames at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zel2rgb/zel2rgb.hpp"

namespace py = pybind11;

namespace {

// A path as os.fspath gives it (a str or a path-like object), in the file system's encoding, so
// that a name Python decoded with surrogate escapes opens the same file.
struct file_path {
    // The raw bytes with their full length, so a NUL inside the name stays in it and is there for
    // the library to refuse as unusable_name.
    std::string bytes;
};

// Threads as any integer (Python's, NumPy's), its range checked by the call.
struct thread_count {
    // A Python integer of unlimited size, not yet narrowed: 2**70 gets this far, and threads_of
    // refuses it with a message that quotes the number.
    py::int_ number;
};

}  // namespace

namespace pybind11::detail {

// pybind11 finds a caster as a specialisation in its own detail namespace, and it has to be
// visible before the functions that take the type are bound below.
template <>
struct type_caster<file_path> {
    // Declares the member `value` that load fills, and the type name that the generated signatures
    // show.
    PYBIND11_TYPE_CASTER(file_path, const_name("Union[str, os.PathLike[str]]"));

    // Returning false tells pybind11 that the argument does not fit, and it then raises its
    // TypeError listing the signatures. The error indicator has to be clear by then, which is why
    // each failed Python call here is followed by PyErr_Clear.
    bool load(handle source, bool) {
        auto path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
        // PyOS_FSPath gives a str or a bytes object. A bytes path is already in the file system's
        // encoding and skips this step.
        if (path && PyUnicode_Check(path.ptr())) {
            // A NUL byte is the call's to refuse, which the locale's encoder would refuse first.
            auto encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
            // Here a NUL is an ordinary character: "a\0b" becomes three bytes. The surrogateescape
            // handler turns the lone surrogates that stand for undecodable bytes back into those
            // bytes.
            if (!encoded) {
                PyErr_Clear();
                encoded = reinterpret_steal<object>(
                    PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogateescape"));
            }
            path = encoded;
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        // A null path means that the object is no path or that both encoders failed. Because a
        // size pointer is passed, PyBytes_AsStringAndSize accepts bytes with a NUL inside; without
        // one it would raise ValueError.
        if (!path || PyBytes_AsStringAndSize(path.ptr(), &data, &size) != 0) {
            PyErr_Clear();
            return false;
        }
        // Assigned by length, since a C string assignment would stop at the first NUL. The bytes
        // object that `data` points into is released when load returns, so they are copied here.
        value.bytes.assign(data, static_cast<std::size_t>(size));
        return true;
    }
};

// Takes whatever has __index__, which covers Python's and NumPy's integers, and leaves the range
// to threads_of, so that a count out of range is a ValueError with its own words and not
// pybind11's TypeError.
template <>
struct type_caster<thread_count> {
    PYBIND11_TYPE_CASTER(thread_count, const_name("int"));

    bool load(handle source, bool) {
        // No float counts as a number of threads, not even a whole one such as 2.0.
        if (PyFloat_Check(source.ptr())) return false;
        auto number = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!number) {
            PyErr_Clear();
            return false;
        }
        // PyNumber_Index returned a new reference; release hands that one over to `value`, so the
        // count of references stays balanced.
        value.number = reinterpret_steal<int_>(number.release());
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// Names and messages back in Python's own decoding of the file system's bytes.
py::str text_of(const std::string& bytes) {
    // Bytes that do not decode become surrogate escapes under Python's usual file system error
    // handler, the reverse of what the file_path caster does, so a returned path can be passed in
    // again.
    auto text = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!text) throw py::error_already_set();
    return text;
}

using bytes_array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Raises the failure in the programs' words about `name`: OSError (its subclass for the errno,
// as FileNotFoundError) where a file system call failed, ValueError for what the bytes hold.
[[noreturn]] void raise(const zel2rgb::failure& what, const std::string& name) {
    // Built before the kind is looked at, so an error in decoding the text leaves from here in
    // place of the failure itself. Everything in this function touches Python objects and needs
    // the GIL.
    const py::str text = text_of(zel2rgb::message_of(what, name));
    using kind = zel2rgb::failure_kind;
    // The listed kinds speak of contents, sizes or names and carry no errno worth raising. The
    // kinds left to the default, such as frame_unopened, gains_unreadable and output_unwritable,
    // become an OSError below. A new failure_kind also lands there unless it is added to this
    // list.
    switch (what.kind) {
        case kind::out_of_memory:
            PyErr_NoMemory();
            throw py::error_already_set();
        case kind::frame_short:
        case kind::frame_is_picture:
        case kind::gains_short:
        case kind::dark_wrong_size:
        case kind::wrong_buffer_size:
        case kind::output_not_picture:
        case kind::unusable_name:
        case kind::frame_is_tiff:
        case kind::frame_is_fits:
        case kind::output_not_tiff:
        case kind::output_not_fits:
            PyErr_SetObject(PyExc_ValueError, text.ptr());
            throw py::error_already_set();
        default:
            break;
    }
    // Python calls OSError with the tuple as its arguments, and the two-argument form picks the
    // subclass by errno: ENOENT gives FileNotFoundError, EACCES gives PermissionError. With the
    // text alone it would stay a plain OSError.
    if (what.error != 0) {
        PyErr_SetObject(PyExc_OSError, py::make_tuple(what.error, text).ptr());
        throw py::error_already_set();
    }
    // No errno tells the cause here, as when the file is not a regular one or changed while it was
    // read; the message alone carries it.
    PyErr_SetObject(PyExc_OSError, text.ptr());
    throw py::error_already_set();
}

// A dark's refusal names the dark, whichever file the call was about.
void check(const zel2rgb::failure& what, const std::string& name) {
    // Does nothing on success. Callers run it after their gil_scoped_release has gone out of
    // scope, because raising needs the GIL.
    if (what) raise(what, what.kind == zel2rgb::failure_kind::dark_wrong_size ? "dark" : name);
}

// A frame or a dark: a (480, 640) array of bytes, or any other buffer taken as a file's bytes.
// Strided ones are copied in order first.
struct frame_bytes {
    // A buffer_info can be moved but not copied, so a frame_bytes has one owner at a time, which
    // releases the buffer at its end.
    py::buffer_info view;  // keeps the caller's buffer alive and unmoved while it is read
    // Filled only for strided input; for contiguous input it stays empty and `bytes` looks
    // straight into the caller's memory.
    std::vector<std::uint8_t> copy;
    // Points into `view` or into `copy`. Moving the struct keeps it valid, because a moved vector
    // hands over its heap block and a moved view still refers to the same memory.
    std::span<const std::uint8_t> bytes;
};

// By what the samples are, not by the dtype object: an array unpickled in a process pool's worker
// has a dtype of its own, equal to NumPy's uint8 but not it.
bool holds_unsigned(const py::array& array, py::ssize_t bytes) {
    // Kind 'u' leaves out bool ('b') and signed integers ('i'). Byte order is not looked at: a
    // big-endian uint16 array passes for two bytes, and callers have NumPy convert it by value.
    return array.dtype().kind() == 'u' && array.dtype().itemsize() == bytes;
}

std::string shape_of(const py::array& array) {
    return py::str(array.attr("shape"));
}

// For arrays only, and stricter than for other buffers, since an array says what it holds. A
// signed or a transposed one is refused here, although its byte count may be right.
void check_array(const py::array& array, const std::string& what) {
    if (!holds_unsigned(array, 1)) {
        throw py::value_error(what + " must hold uint8 samples, not " +
                              std::string(py::str(array.dtype())));
    }
    // A one-dimensional array passes at any length, as a file's bytes would, and the library
    // judges its size. A two-dimensional one must be height by width: (640, 480) holds 307,200
    // bytes too, but its rows would be wrong.
    if (array.ndim() != 1 && (array.ndim() != 2 || array.shape(0) != zel2rgb::height ||
                              array.shape(1) != zel2rgb::width)) {
        throw py::value_error(what + " must be a (480, 640) array, not of shape " +
                              shape_of(array));
    }
}

// Gives the bytes in row order, without a copy where the memory is already contiguous. The total
// length is not checked for a plain buffer; the library refuses a short one. `what` is the
// argument's name in the messages.
frame_bytes frame_of(const py::object& frame, const std::string& what) {
    if (py::isinstance<py::array>(frame))
        check_array(py::reinterpret_borrow<py::array>(frame), what);
    if (!PyObject_CheckBuffer(frame.ptr())) {
        throw py::type_error(what + " must be a uint8 array or a buffer of bytes, not " +
                             std::string(py::str(py::type::of(frame).attr("__name__"))));
    }
    // Asks for reading only, so bytes objects and read-only arrays are accepted.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(frame).request();
    // Arrays have passed check_array by now, so this is for other buffers, such as an array.array
    // of 16-bit items, whose bytes would otherwise be taken for samples.
    if (info.itemsize != 1) {
        throw py::value_error(what + " must be a buffer of bytes, not of " +
                              std::to_string(info.itemsize) + "-byte items");
    }
    // For example a frame[::-1] or a Fortran-ordered array, whose memory does not run in row order
    // from info.ptr. NumPy lays the elements out in C order, and the vector keeps them after that
    // temporary array is gone.
    if (PyBuffer_IsContiguous(info.view(), 'C') == 0) {
        const bytes_array contiguous = bytes_array::ensure(frame);
        if (!contiguous) throw py::value_error(what + " cannot be read as bytes");
        frame_bytes out{
            std::move(info), {contiguous.data(), contiguous.data() + contiguous.size()}, {}};
        // Set last, once the vector is in its place inside `out`.
        out.bytes = out.copy;
        return out;
    }
    // Pointer and size are read before `info` is moved from in the return statement.
    const auto* data = static_cast<const std::uint8_t*>(info.ptr);
    const auto size = static_cast<std::size_t>(info.size);
    return {std::move(info), {}, {data, size}};
}

// Compared as a plain int, so that a value such as 12 is refused here with its number and never
// becomes a depth.
zel2rgb::depth depth_of(int depth) {
    if (depth == 8) return zel2rgb::depth::eight;
    if (depth == 16) return zel2rgb::depth::sixteen;
    throw py::value_error("depth must be 8 or 16, not " + std::to_string(depth));
}

// Python's word "default" is the library's `standard`; the other three words match their
// enumerators. Case counts: "Fast" is refused.
zel2rgb::png_compression compression_of(const std::string& level) {
    if (level == "default") return zel2rgb::png_compression::standard;
    if (level == "fast") return zel2rgb::png_compression::fast;
    if (level == "fastest") return zel2rgb::png_compression::fastest;
    if (level == "small") return zel2rgb::png_compression::small;
    throw py::value_error("compression must be fast, fastest, small or default, not '" + level +
                          "'");
}

// The library's range: any count it can hold (more than a few only take turns).
std::uint32_t threads_of(const std::optional<thread_count>& threads) {
    // 0 is the library's word for as many threads as there are CPUs to use. Python reaches it by
    // None alone, since an explicit 0 fails the range check below.
    if (!threads) return 0;
    constexpr long long most = std::numeric_limits<std::uint32_t>::max();
    int overflow = 0;
    // A number beyond long long sets `overflow` and raises nothing, so 2**70 and -1 end in the
    // same ValueError. The largest count let through is 4294967295, which makes the cast at the
    // end exact.
    const long long count = PyLong_AsLongLongAndOverflow(threads->number.ptr(), &overflow);
    if (overflow != 0 || count < 1 || count > most) {
        throw py::value_error("threads must be from 1 to " + std::to_string(most) +
                              ", or None, not " +
                              std::string(py::str(py::handle(threads->number))));
    }
    return static_cast<std::uint32_t>(count);
}

// The settings of a call, and the dark's bytes they point into.
struct call_settings {
    // Its `dark` span points into the member below, so a call_settings has to outlive the library
    // call that gets these options.
    zel2rgb::options options;
    std::optional<frame_bytes> dark;
};

// Fills the caller's object in place, so that the dark's bytes and the span into them live in one
// scope. Without gains the options keep their default, unity.
void settings_of(call_settings& into, const std::optional<zel2rgb::gains>& gains,
                 const py::object& dark, const std::optional<thread_count>& threads) {
    if (gains) into.options.flat_field = *gains;
    if (!dark.is_none()) {
        into.dark = frame_of(dark, "dark");
        // Taken from the stored dark and not from a temporary, so the span lasts as long as
        // `into`.
        into.options.dark = into.dark->bytes;
        // An empty buffer is a dark of the wrong size, not no dark.
        if (into.options.dark.empty()) raise({zel2rgb::failure_kind::dark_wrong_size}, "dark");
    }
    into.options.threads = threads_of(threads);
}

// Converts into a new NumPy array of the sample type, which also selects the library's 8-bit or
// 16-bit overload of convert.
template <typename Sample>
py::array_t<Sample> converted(const frame_bytes& frame, const zel2rgb::options& options) {
    // Allocated while the GIL is held. The default C order makes it one block of 480 * 640 * 3 =
    // 921,600 samples, exactly rgb_samples, so the library writes straight into the array that is
    // returned.
    py::array_t<Sample> rgb(
        {py::ssize_t{zel2rgb::height}, py::ssize_t{zel2rgb::width}, py::ssize_t{3}});
    const std::span<Sample> samples{rgb.mutable_data(), zel2rgb::rgb_samples};
    zel2rgb::failure failed;
    {
        // Nothing in this scope may touch a Python object: the spans and options were prepared
        // before it, and `failed` is declared outside so that it can be raised once the GIL is
        // held again.
        py::gil_scoped_release released;
        failed = zel2rgb::convert(frame.bytes, samples, options);
    }
    check(failed, "frame");
    return rgb;
}

// Checks depth, gains, dark and threads before the frame, so with several bad arguments the frame
// is reported last. `settings` and `bytes` hold their buffers until the conversion has returned.
py::array convert(const py::object& frame, const std::optional<zel2rgb::gains>& gains,
                  const py::object& dark, int depth, const std::optional<thread_count>& threads) {
    const zel2rgb::depth bits = depth_of(depth);
    call_settings settings;
    settings_of(settings, gains, dark, threads);
    const frame_bytes bytes = frame_of(frame, "frame");
    if (bits == zel2rgb::depth::sixteen) return converted<std::uint16_t>(bytes, settings.options);
    return converted<std::uint8_t>(bytes, settings.options);
}

// A (480, 640, 3) picture encoded as a PNG at `level`, or as a TIFF or FITS file.
py::bytes encoded(const py::array& rgb, zel2rgb::picture_format format,
                  zel2rgb::png_compression level) {
    // The spans below are given rgb_samples as their length without looking at the array's size,
    // so this check is what keeps them inside it.
    if (rgb.ndim() != 3 || rgb.shape(0) != zel2rgb::height || rgb.shape(1) != zel2rgb::width ||
        rgb.shape(2) != 3) {
        throw py::value_error("rgb must be a (480, 640, 3) array");
    }
    std::vector<std::uint8_t> bytes;
    zel2rgb::failure failed;
    // Generic over the span's type, so that one body serves both sample sizes. The arrays behind
    // the spans belong to the branches below and outlive the call, and their pointers are taken
    // before the GIL is released.
    const auto encode = [&](auto samples) {
        py::gil_scoped_release released;
        failed = format == zel2rgb::picture_format::png
                     ? zel2rgb::encode_png(samples, bytes, level)
                     : zel2rgb::encode_picture(samples, bytes, format);
    };
    if (holds_unsigned(rgb, 1)) {
        // Returns the same array if it is already C-contiguous, otherwise a copy in C order. The
        // sample type has been checked before, so forcecast has no values to narrow.
        const bytes_array samples = bytes_array::ensure(rgb);
        encode(std::span<const std::uint8_t>{samples.data(), zel2rgb::rgb_samples});
    } else if (holds_unsigned(rgb, 2)) {
        using words = py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>;
        // Also puts big-endian samples into the host's byte order, which the library's 16-bit
        // spans expect.
        const words samples = words::ensure(rgb);
        encode(std::span<const std::uint16_t>{samples.data(), zel2rgb::rgb_samples});
    } else {
        throw py::value_error("rgb must hold uint8 or uint16 samples, not " +
                              std::string(py::str(rgb.dtype())));
    }
    check(failed, "rgb");
    // Copies the file into a Python bytes object; the vector goes with this call.
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::bytes to_png(const py::array& rgb, const std::string& compression) {
    return encoded(rgb, zel2rgb::picture_format::png, compression_of(compression));
}

// The level is a placeholder here and in to_fits: `encoded` uses it for PNG only.
py::bytes to_tiff(const py::array& rgb) {
    return encoded(rgb, zel2rgb::picture_format::tiff, zel2rgb::png_compression::standard);
}

py::bytes to_fits(const py::array& rgb) {
    return encoded(rgb, zel2rgb::picture_format::fits, zel2rgb::png_compression::standard);
}

// Takes these three words exactly; the file ending "tif" is not one of them.
zel2rgb::picture_format format_of(const std::string& word) {
    if (word == "png") return zel2rgb::picture_format::png;
    if (word == "tiff") return zel2rgb::picture_format::tiff;
    if (word == "fits") return zel2rgb::picture_format::fits;
    throw py::value_error("format must be png, tiff or fits, not '" + word + "'");
}

// Whether the library refuses `path` as an output's name: its failure does not say which name.
bool names_no_file(const std::string& path) {
    return path.empty() || path.find('\0') != std::string::npos;
}

// Checks each word and number before the library touches a file, so a misspelt format or
// compression leaves the disk as it was. The messages then name the frame or the output, whichever
// the failure is about.
py::str convert_file(const file_path& frame, const std::optional<file_path>& out,
                     const std::optional<zel2rgb::gains>& gains, const py::object& dark, int depth,
                     const std::optional<thread_count>& threads, const std::string& compression,
                     const std::string& format) {
    const zel2rgb::depth bits = depth_of(depth);
    const zel2rgb::picture_format picture = format_of(format);
    call_settings settings;
    settings_of(settings, gains, dark, threads);
    settings.options.compression = compression_of(compression);
    const std::string& path = frame.bytes;
    // Only None gives the program's name: an empty one is refused, not taken for it.
    const std::string output = out ? out->bytes : zel2rgb::output_name(path, picture);
    zel2rgb::failure failed;
    {
        py::gil_scoped_release released;
        // Reading, converting and writing all run without the GIL. The paths are std::strings by
        // now, so no Python object is needed.
        failed = zel2rgb::convert_file(path, output, settings.options, bits, picture);
    }
    using kind = zel2rgb::failure_kind;
    // The kind tells which file a failure is about, except unusable_name, which either path can
    // cause. The output is blamed only if the caller gave one and it is unusable: for a frame
    // "a\0b" with out=None the derived name holds the NUL as well, but the frame's path is named.
    const bool about_output =
        failed.kind == kind::output_not_picture || failed.kind == kind::output_not_tiff ||
        failed.kind == kind::output_not_fits || failed.kind == kind::output_unavailable ||
        failed.kind == kind::output_unwritable ||
        (failed.kind == kind::unusable_name && out && names_no_file(output));
    check(failed, about_output ? output : path);
    // The name in use, so a caller who passed None learns where the picture went.
    return text_of(output);
}

// The common end for gains from arrays, buffers and pickles: the library checks the length, and a
// short input is raised as a ValueError about "gains".
zel2rgb::gains gains_of(std::span<const std::uint8_t> bytes) {
    zel2rgb::gains gains;
    check(zel2rgb::gains::from_bytes(bytes, gains), "gains");
    return gains;
}

// Leaves byte order and strides open, as gains_of_array converts both.
bool is_gain_array(const py::array& array) {
    return array.ndim() == 3 && array.shape(0) == zel2rgb::height &&
           array.shape(1) == zel2rgb::width && array.shape(2) == 3 && holds_unsigned(array, 2);
}

std::string described(const py::array& array) {
    return "a " + std::string(py::str(array.dtype())) + " array of shape " + shape_of(array);
}

// A gain file's gains by value, in any order and byte order NumPy holds them, as the file's
// little-endian bytes.
zel2rgb::gains gains_of_array(const py::array& array) {
    using words = py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>;
    // Values in C order and the host's byte order: red, green, blue of the first pixel, then the
    // next. Callers have checked the shape with is_gain_array, and the fixed sizes below rest on
    // that.
    const words values = words::ensure(array);
    if (!values) throw py::error_already_set();
    std::vector<std::uint8_t> bytes(zel2rgb::gain_file_bytes);
    // On a little-endian host the array's memory already is the file's layout, 921,600 * 2 =
    // 1,843,200 bytes.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < zel2rgb::rgb_samples; ++i) {
            // Low byte first: unity, 0x8000, becomes 0x00 and then 0x80.
            bytes[2 * i] = static_cast<std::uint8_t>(values.data()[i] & 0xFFU);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(values.data()[i] >> 8U);
        }
    }
    return gains_of(bytes);
}

// Stricter than gains_from_bytes: a file's bytes are refused here, even as a uint8 array.
zel2rgb::gains gains_from_array(const py::object& gains) {
    if (!py::isinstance<py::array>(gains)) {
        throw py::type_error("gains must be a (480, 640, 3) uint16 array, not " +
                             std::string(py::str(py::type::of(gains).attr("__name__"))));
    }
    const auto array = py::reinterpret_borrow<py::array>(gains);
    if (!is_gain_array(array)) {
        throw py::value_error("gains must be a (480, 640, 3) uint16 array, not " +
                              described(array));
    }
    return gains_of_array(array);
}

// A gain file's bytes, or its gains as an array.
zel2rgb::gains gains_from_bytes(const py::object& data) {
    if (py::isinstance<py::array>(data)) {
        const auto array = py::reinterpret_borrow<py::array>(data);
        // Tried first, so that a gain array is taken by value. Read as raw bytes, a big-endian or
        // strided one would give other gains.
        if (is_gain_array(array)) return gains_of_array(array);
        // A (480, 640) uint8 array would pass frame_of's check for frames, so it is stopped here
        // with words about gains.
        if (array.ndim() != 1 || !holds_unsigned(array, 1)) {
            throw py::value_error(
                "gains must be a (480, 640, 3) uint16 array or a gain file's bytes, not " +
                described(array));
        }
    }
    // The temporary frame_bytes lives until the whole expression ends, so the span stays valid
    // while from_bytes reads it.
    return gains_of(frame_of(data, "gains").bytes);
}

zel2rgb::gains gains_from_file(const file_path& path) {
    zel2rgb::gains gains;
    zel2rgb::failure failed;
    {
        // Reading the file may wait on the disk, and other Python threads can run meanwhile.
        py::gil_scoped_release released;
        failed = zel2rgb::gains::from_file(path.bytes, gains);
    }
    check(failed, path.bytes);
    return gains;
}

// The gain file's bytes: what a process pool's worker gets, checked again as it takes them.
py::bytes state_of(const zel2rgb::gains& gains) {
    // Only the bytes are kept. A file name from from_file is not part of the state, so an
    // unpickled Gains counts as gains from memory in a TIFF or FITS header.
    const std::span<const std::uint8_t> bytes = gains.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

zel2rgb::gains gains_of_state(const py::bytes& state) {
    // Looks into the Python bytes object without a copy; `state` is held by the caller for the
    // whole call.
    const std::string_view bytes = state;
    return gains_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

// The name given here must match the file name of the built extension, since Python looks up its
// init function by it.
PYBIND11_MODULE(zel2rgb, module) {
    module.doc() =
        "Converts ZEL raw frames (640 x 480 bytes behind an RGGB colour filter) into RGB "
        "pictures, bit for bit as the zel2rgb program does: adaptive homogeneity-directed "
        "demosaicing and a per-pixel flat-field correction.\n\n"
        "Gains are never looked for: gains=None means unity gains. The GIL is released while a "
        "frame converts, so a ThreadPoolExecutor converts frames on as many cores as it has "
        "threads (give each conversion threads=1 then).";
    module.attr("__version__") = ZEL_PYTHON_VERSION;
    module.attr("WIDTH") = zel2rgb::width;
    module.attr("HEIGHT") = zel2rgb::height;
    module.attr("FRAME_BYTES") = zel2rgb::frame_bytes;
    module.attr("GAIN_FILE_BYTES") = zel2rgb::gain_file_bytes;

    // No constructor is bound, so Gains() raises TypeError, and Python code gets its objects from
    // the static methods or from a pickle. The class is registered before the functions that take
    // it, so that their signatures show the Python name.
    py::class_<zel2rgb::gains>(module, "Gains",
                               "Flat-field gains, checked as the program checks a gain file: red, "
                               "green and blue gains a pixel, unsigned 16-bit little-endian, "
                               "0x8000 unity. Immutable; one object may serve many threads.")
        .def_static("from_file", &gains_from_file, py::arg("path"),
                    "Reads a gain file whole (1,843,200 bytes; a longer one by its first "
                    "1,843,200).\n\nRaises OSError (FileNotFoundError, PermissionError...) when "
                    "it cannot be read and ValueError when it is shorter, with the program's "
                    "message.")
        .def_static("from_bytes", &gains_from_bytes, py::arg("data"),
                    "Gains from a gain file's bytes (any buffer of at least 1,843,200 bytes; "
                    "more are ignored), or from its gains as from_array takes them.\n\nRaises "
                    "ValueError when there are fewer, or for an array of another shape or "
                    "dtype.")
        .def_static("from_array", &gains_from_array, py::arg("gains"),
                    "Gains from a (480, 640, 3) uint16 array of red, green and blue gains a "
                    "pixel, 0x8000 unity (C-contiguous or not, either byte order): the same as "
                    "the gain file holding them.\n\nRaises ValueError for another shape or "
                    "dtype.")
        .def(py::pickle(&state_of, &gains_of_state))
        .def("__repr__", [](const zel2rgb::gains& gains) {
            return gains.unity() ? std::string("<zel2rgb.Gains unity>")
                                 : std::string("<zel2rgb.Gains from a gain file>");
        });

    // The arguments after kw_only can be given by name alone, so a dark cannot slip into the place
    // of the gains.
    module.def("convert", &convert, py::arg("frame"), py::arg("gains") = py::none(), py::kw_only(),
               py::arg("dark") = py::none(), py::arg("depth") = 8, py::arg("threads") = py::none(),
               "Converts one raw frame into an RGB picture.\n\n"
               "frame: a (480, 640) uint8 array (C-contiguous or not), or any buffer of "
               "307,200 bytes (a longer one converts by its first 307,200, as a file does); "
               "one that begins as a PNG picture is refused, as the program refuses such a "
               "file.\n"
               "gains: a Gains, or None for unity gains.\n"
               "dark: a master dark taken from every site first, max(0, raw - dark): exactly "
               "307,200 bytes, or None.\n"
               "depth: 8, or 16 for the 8-bit scale times 256.\n"
               "threads: threads this one conversion may use, from 1 to 4294967295; None for "
               "the CPUs this process may use. Give 1 when many frames convert at once.\n\n"
               "Returns a (480, 640, 3) array, uint8 (uint16 for depth 16). Raises ValueError "
               "for a frame, dark or depth that cannot be converted.");
    module.def("to_png", &to_png, py::arg("rgb"), py::kw_only(), py::arg("compression") = "default",
               "Encodes a (480, 640, 3) uint8 or uint16 picture as the PNG file the program "
               "writes, byte for byte, and returns its bytes.\n\n"
               "compression: 'default' (libpng's defaults, the program's file), 'fast', "
               "'fastest' or 'small', as the batch's --compression: the same pixels and row "
               "filters, deflated otherwise. Raises ValueError for another word.");
    module.def("to_tiff", &to_tiff, py::arg("rgb"),
               "Encodes a (480, 640, 3) uint8 or uint16 picture as the TIFF file the program "
               "writes (RGB, uncompressed strips, little-endian) and returns its bytes.");
    module.def("to_fits", &to_fits, py::arg("rgb"),
               "Encodes a (480, 640, 3) uint8 or uint16 picture as the FITS file the program "
               "writes (planes red, green, blue, bottom row first; BZERO 32768 at 16 bits) and "
               "returns its bytes.");
    // `out` and `gains` may be given by position, the rest by name. The defaults for compression
    // and format are the words that compression_of and format_of take, so the three have to change
    // together.
    module.def("convert_file", &convert_file, py::arg("path"), py::arg("out") = py::none(),
               py::arg("gains") = py::none(), py::kw_only(), py::arg("dark") = py::none(),
               py::arg("depth") = 8, py::arg("threads") = py::none(),
               py::arg("compression") = "default", py::arg("format") = "png",
               "Converts the frame file at path into the picture at out (None: beside it, "
               "FRAME_rgb.png, or FRAME_rgb.tif or FRAME_rgb.fits by format; an empty name or "
               "one holding a NUL byte is refused with ValueError) as a run of the program does: "
               "the same checks and refusals, the "
               "picture written to a temporary file, synced and renamed into place, nothing left "
               "behind on a failure. Returns the picture's path.\n\n"
               "Unlike the program it looks for no gain file (gains=None: unity gains) and "
               "installs no signal handler. compression as for to_png (of a PNG only); format "
               "'png', 'tiff' or 'fits'. Raises OSError or "
               "ValueError with the program's message.");
}
