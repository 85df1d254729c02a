// The Python module `zel2rgb`: the library's conversion taking and giving NumPy arrays. Failures
// become ValueError (sizes and contents), OSError with the errno (files) or MemoryError, with the
// words the programs print. The GIL is released while a frame converts, so that threads of one
// interpreter convert frames at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zel2rgb/zel2rgb.hpp"

namespace py = pybind11;

namespace {

using bytes_array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Raises the failure in the programs' words about `name`: OSError (its subclass for the errno,
// as FileNotFoundError) where a file system call failed, ValueError for what the bytes hold.
[[noreturn]] void raise(const zel2rgb::failure& what, const std::string& name) {
    // Built before the switch, so every branch that carries words raises the same text.
    const std::string text = zel2rgb::message_of(what, name);
    using kind = zel2rgb::failure_kind;
    switch (what.kind) {
        // PyErr_NoMemory only sets the pending Python error. error_already_set then takes it up as
        // the C++ exception that pybind11 hands back to the interpreter as MemoryError.
        case kind::out_of_memory:
            PyErr_NoMemory();
            throw py::error_already_set();
        case kind::frame_short:
        case kind::frame_is_picture:
        case kind::gains_short:
        case kind::dark_wrong_size:
        case kind::wrong_buffer_size:
        case kind::output_not_picture:
            throw py::value_error(text);
        default:
            break;
    }
    // Given an errno and a text, OSError picks its own subclass when it is built: 2 (ENOENT) gives
    // FileNotFoundError, 13 (EACCES) PermissionError. The text alone would give a plain OSError
    // with errno None.
    if (what.error != 0) {
        PyErr_SetObject(PyExc_OSError, py::make_tuple(what.error, text).ptr());
        throw py::error_already_set();
    }
    // Kinds outside the list above that carry no errno end here, as an OSError with the words
    // alone.
    PyErr_SetString(PyExc_OSError, text.c_str());
    throw py::error_already_set();
}

// A dark's refusal names the dark, whichever file the call was about.
void check(const zel2rgb::failure& what, const std::string& name) {
    // A failure that tests false means success and the call returns. Otherwise raise throws, so
    // code after a check runs on good results only. It must run with the GIL held, as raise
    // touches Python's error state.
    if (what) raise(what, what.kind == zel2rgb::failure_kind::dark_wrong_size ? "dark" : name);
}

// A frame or a dark: a (480, 640) array of bytes, or any other buffer taken as a file's bytes.
// Strided ones are copied in order first.
struct frame_bytes {
    // Letting go of this view calls into Python, so a frame_bytes must be destroyed with the GIL
    // held.
    py::buffer_info view;  // keeps the caller's buffer alive and unmoved while it is read
    // Filled for strided input only and empty otherwise. A move keeps the vector's heap block, so
    // a span into it stays valid when the struct is moved.
    std::vector<std::uint8_t> copy;
    // What the conversion reads: the memory behind `view`, or `copy` when that was needed. It owns
    // nothing, so it must not outlive the struct.
    std::span<const std::uint8_t> bytes;
};

void check_array(const py::array& array, const std::string& what) {
    // Compares dtype objects by identity, so int8 or bool arrays are refused even though their
    // items are one byte wide too.
    if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
        throw py::value_error(what + " must hold uint8 samples, not " +
                              std::string(py::str(array.dtype())));
    }
    // A one-dimensional array passes at any length, since it stands for a file's bytes and the
    // library judges the size. A two-dimensional one must match exactly: (640, 480) also has
    // 307,200 items, but its rows would be read at the wrong width.
    if (array.ndim() != 1 && (array.ndim() != 2 || array.shape(0) != zel2rgb::height ||
                              array.shape(1) != zel2rgb::width)) {
        throw py::value_error(what + " must be a (480, 640) array, not of shape " +
                              std::string(py::str(array.attr("shape"))));
    }
}

// Turns the caller's object into a span of bytes, without copying where the memory is already in C
// order. `what` names the argument in the errors. The result must live as long as its span is
// read.
frame_bytes frame_of(const py::object& frame, const std::string& what) {
    if (py::isinstance<py::array>(frame))
        check_array(py::reinterpret_borrow<py::array>(frame), what);
    // Tested before request() so that a str or a list gets a TypeError naming the argument.
    if (!PyObject_CheckBuffer(frame.ptr())) {
        throw py::type_error(what + " must be a uint8 array or a buffer of bytes, not " +
                             std::string(py::str(py::type::of(frame).attr("__name__"))));
    }
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(frame).request();
    // With one-byte items the item count used below is also the byte count. An array.array of
    // 16-bit items, for one, reports 2 and is refused.
    if (info.itemsize != 1) {
        throw py::value_error(what + " must be a buffer of bytes, not of " +
                              std::to_string(info.itemsize) + "-byte items");
    }
    // A view such as frame[:, ::-1] has 480 x 640 items, but they do not follow each other in
    // memory in row order, so reading on from its pointer would give wrong pixels. NumPy lays them
    // out in order first.
    if (PyBuffer_IsContiguous(info.view(), 'C') == 0) {
        const bytes_array contiguous = bytes_array::ensure(frame);
        if (!contiguous) throw py::value_error(what + " cannot be read as bytes");
        // The samples are copied into the struct because `contiguous` is released on return, and
        // the span would be left pointing at freed memory.
        frame_bytes out{
            std::move(info), {contiguous.data(), contiguous.data() + contiguous.size()}, {}};
        // Set only once `copy` is in its final vector, as the span must point at that block.
        out.bytes = out.copy;
        return out;
    }
    // Pointer and size are taken out before the return below, whose braces are evaluated from left
    // to right: by the time the span is built, `info` has been moved from.
    const auto* data = static_cast<const std::uint8_t*>(info.ptr);
    const auto size = static_cast<std::size_t>(info.size);
    return {std::move(info), {}, {data, size}};
}

zel2rgb::depth depth_of(int depth) {
    if (depth == 8) return zel2rgb::depth::eight;
    if (depth == 16) return zel2rgb::depth::sixteen;
    throw py::value_error("depth must be 8 or 16, not " + std::to_string(depth));
}

std::uint32_t threads_of(const std::optional<int>& threads) {
    // None becomes 0, which stands for no chosen count. That is why an explicit 0 is refused on
    // the next line.
    if (!threads) return 0;
    // Without this test the cast below would turn -1 into 4,294,967,295 threads.
    if (*threads < 1) throw py::value_error("threads must be at least 1, or None");
    return static_cast<std::uint32_t>(*threads);
}

// The settings of a call, and the dark's bytes they point into.
struct call_settings {
    // Its dark span points into the member below, so the whole struct has to stay alive until the
    // conversion has returned.
    zel2rgb::options options;
    std::optional<frame_bytes> dark;
};

// Fills the caller's struct in place. What is None leaves the option at its default, apart from
// threads, which is always written.
void settings_of(call_settings& into, const std::optional<zel2rgb::gains>& gains,
                 const py::object& dark, const std::optional<int>& threads) {
    if (gains) into.options.flat_field = *gains;
    if (!dark.is_none()) {
        // Stored first and then pointed at from there, so that the span refers to memory the
        // settings hold and not to a temporary.
        into.dark = frame_of(dark, "dark");
        into.options.dark = into.dark->bytes;
        // An empty buffer is a dark of the wrong size, not no dark.
        if (into.options.dark.empty()) raise({zel2rgb::failure_kind::dark_wrong_size}, "dark");
    }
    into.options.threads = threads_of(threads);
}

// The sample type chooses the depth: uint8 for 8, uint16 for 16. The options say nothing of it.
template <typename Sample>
py::array_t<Sample> converted(const frame_bytes& frame, const zel2rgb::options& options) {
    // Allocated while the GIL is held, as creating an array needs the interpreter. It has 480 x
    // 640 x 3 = 921,600 samples in C order.
    py::array_t<Sample> rgb(
        {py::ssize_t{zel2rgb::height}, py::ssize_t{zel2rgb::width}, py::ssize_t{3}});
    const std::span<Sample> samples{rgb.mutable_data(), zel2rgb::rgb_samples};
    zel2rgb::failure failed;
    {
        // From here to the closing brace no Python object may be touched: the work goes through
        // plain spans taken beforehand. The GIL is back before check, which may raise, and a
        // failed conversion's array is dropped there.
        py::gil_scoped_release released;
        failed = zel2rgb::convert(frame.bytes, samples, options);
    }
    check(failed, "frame");
    return rgb;
}

py::array convert(const py::object& frame, const std::optional<zel2rgb::gains>& gains,
                  const py::object& dark, int depth, const std::optional<int>& threads) {
    // Checked first, so that a bad depth is refused before any buffer is taken. The dark and
    // threads follow, and the frame comes last.
    const zel2rgb::depth bits = depth_of(depth);
    call_settings settings;
    settings_of(settings, gains, dark, threads);
    const frame_bytes bytes = frame_of(frame, "frame");
    if (bits == zel2rgb::depth::sixteen) return converted<std::uint16_t>(bytes, settings.options);
    return converted<std::uint8_t>(bytes, settings.options);
}

py::bytes to_png(const py::array& rgb) {
    // The number of dimensions is tested first, since asking for shape(2) of a two-dimensional
    // array would raise an IndexError instead of the message below.
    if (rgb.ndim() != 3 || rgb.shape(0) != zel2rgb::height || rgb.shape(1) != zel2rgb::width ||
        rgb.shape(2) != 3) {
        throw py::value_error("rgb must be a (480, 640, 3) array");
    }
    std::vector<std::uint8_t> png;
    zel2rgb::failure failed;
    if (rgb.dtype().is(py::dtype::of<std::uint8_t>())) {
        // Samples that do not lie in C order are copied into that order; an array already so is
        // used as it is.
        const bytes_array samples = bytes_array::ensure(rgb);
        // Declared after `samples` and therefore destroyed before it: the GIL is held again by the
        // time the array's reference is dropped. Swapping the two lines would break that.
        py::gil_scoped_release released;
        failed = zel2rgb::encode_png({samples.data(), zel2rgb::rgb_samples}, png);
    } else if (rgb.dtype().is(py::dtype::of<std::uint16_t>())) {
        using words = py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>;
        // Also the step that lays strided words out in order, as for bytes above.
        const words samples = words::ensure(rgb);
        py::gil_scoped_release released;
        failed = zel2rgb::encode_png({samples.data(), zel2rgb::rgb_samples}, png);
    } else {
        throw py::value_error("rgb must hold uint8 or uint16 samples, not " +
                              std::string(py::str(rgb.dtype())));
    }
    check(failed, "rgb");
    // Copies the PNG into a Python object, so the vector can go when the function returns.
    return py::bytes(reinterpret_cast<const char*>(png.data()), png.size());
}

std::string convert_file(const std::string& path, const std::optional<std::string>& out,
                         const std::optional<zel2rgb::gains>& gains, const py::object& dark,
                         int depth, const std::optional<int>& threads) {
    const zel2rgb::depth bits = depth_of(depth);
    call_settings settings;
    settings_of(settings, gains, dark, threads);
    // Settled before the conversion because the failure message and the returned path both need
    // it.
    const std::string output = out ? *out : zel2rgb::output_name(path);
    zel2rgb::failure failed;
    {
        // Covers reading and writing the files as well, so slow storage does not hold up other
        // Python threads.
        py::gil_scoped_release released;
        failed = zel2rgb::convert_file(path, output, settings.options, bits);
    }
    using kind = zel2rgb::failure_kind;
    // These three kinds concern the PNG, so their message must name it. The rest name the frame
    // file, except a wrong dark, which check renames.
    const bool about_output = failed.kind == kind::output_not_picture ||
                              failed.kind == kind::output_unavailable ||
                              failed.kind == kind::output_unwritable;
    check(failed, about_output ? output : path);
    return output;
}

zel2rgb::gains gains_from_bytes(const py::buffer& bytes) {
    // The same checks as for a frame apply, so an array of gains has to be one-dimensional uint8.
    // The only two-dimensional shape let through, (480, 640), holds 307,200 bytes, fewer than the
    // 1,843,200 needed.
    const frame_bytes view = frame_of(bytes, "gains");
    zel2rgb::gains gains;
    check(zel2rgb::gains::from_bytes(view.bytes, gains), "gains");
    return gains;
}

zel2rgb::gains gains_from_file(const std::string& path) {
    zel2rgb::gains gains;
    zel2rgb::failure failed;
    {
        // Only C++ objects are used while the file is read. The failure is kept and raised once
        // the GIL is back.
        py::gil_scoped_release released;
        failed = zel2rgb::gains::from_file(path, gains);
    }
    check(failed, path);
    return gains;
}

}  // namespace

PYBIND11_MODULE(zel2rgb, module) {
    module.doc() =
        "Converts ZEL raw frames (640 x 480 bytes behind an RGGB colour filter) into RGB "
        "pictures, bit for bit as the zel2rgb program does: adaptive homogeneity-directed "
        "demosaicing and a per-pixel flat-field correction.\n\n"
        "Gains are never looked for: gains=None means unity gains. The GIL is released while a "
        "frame converts, so a ThreadPoolExecutor converts frames on as many cores as it has "
        "threads (give each conversion threads=1 then).";
    module.attr("WIDTH") = zel2rgb::width;
    module.attr("HEIGHT") = zel2rgb::height;
    module.attr("FRAME_BYTES") = zel2rgb::frame_bytes;
    module.attr("GAIN_FILE_BYTES") = zel2rgb::gain_file_bytes;

    // No constructor is bound, so Python code gets a Gains from the two static methods alone, and
    // both check the bytes first. It is registered before the functions that take one so that
    // their generated signatures can show its Python name.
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
                    "more are ignored).\n\nRaises ValueError when there are fewer.")
        .def("__repr__", [](const zel2rgb::gains& gains) {
            return gains.unity() ? std::string("<zel2rgb.Gains unity>")
                                 : std::string("<zel2rgb.Gains from a gain file>");
        });

    // dark, depth and threads go by keyword only, so a call cannot mistake a dark for the gains by
    // its position.
    module.def("convert", &convert, py::arg("frame"), py::arg("gains") = py::none(), py::kw_only(),
               py::arg("dark") = py::none(), py::arg("depth") = 8, py::arg("threads") = py::none(),
               "Converts one raw frame into an RGB picture.\n\n"
               "frame: a (480, 640) uint8 array (C-contiguous or not), or any buffer of "
               "307,200 bytes (a longer one converts by its first 307,200, as a file does).\n"
               "gains: a Gains, or None for unity gains.\n"
               "dark: a master dark taken from every site first, max(0, raw - dark): exactly "
               "307,200 bytes, or None.\n"
               "depth: 8, or 16 for the 8-bit scale times 256.\n"
               "threads: threads this one conversion may use; None for the CPUs this process "
               "may use. Give 1 when many frames convert at once.\n\n"
               "Returns a (480, 640, 3) array, uint8 (uint16 for depth 16). Raises ValueError "
               "for a frame, dark or depth that cannot be converted.");
    // The parameter is a plain py::array, so pybind11 answers a nested list with a TypeError
    // before to_png runs.
    module.def("to_png", &to_png, py::arg("rgb"),
               "Encodes a (480, 640, 3) uint8 or uint16 picture as the PNG file the program "
               "writes, byte for byte, and returns its bytes.");
    module.def("convert_file", &convert_file, py::arg("path"), py::arg("out") = py::none(),
               py::arg("gains") = py::none(), py::kw_only(), py::arg("dark") = py::none(),
               py::arg("depth") = 8, py::arg("threads") = py::none(),
               "Converts the frame file at path into the PNG at out (None: beside it, "
               "FRAME_rgb.png) as a run of the program does: the same checks and refusals, the "
               "picture written to a temporary file, synced and renamed into place, nothing left "
               "behind on a failure. Returns the PNG's path.\n\n"
               "Unlike the program it looks for no gain file (gains=None: unity gains) and "
               "installs no signal handler. Raises OSError or ValueError with the program's "
               "message.");
}
