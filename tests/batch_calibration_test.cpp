// `zel2rgb --batch` with a master dark and 16-bit pictures, run as a script runs it: exact
// console bytes, exit status, and every file left, each picture byte for byte the one the plain
// path makes of its frame.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chart.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "frame/paths.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

const std::string try_help = "Try 'zel2rgb --help' for more information.\n";

namespace fs = test::fs;

// Takes raw_frame_bytes as the length without asking the vector, so a shorter one must not be
// passed.
raw_frame view(const std::vector<std::uint8_t>& frame) {
    return raw_frame{frame.data(), raw_frame_bytes};
}

// A sensor's dark: an offset of 6 with some noise, and a few hot sites 150 up.
std::vector<std::uint8_t> dark_frame() {
    // The seed is fixed because this function runs once for the file on disk and again for each
    // expected picture, and both must hold the same dark.
    std::vector<std::uint8_t> dark = test::random_frame(77);
    for (std::size_t i = 0; i < dark.size(); ++i) {
        // Ordinary sites get 5, 6 or 7 (a random 200 leaves remainder 2 and becomes 7); sites 0,
        // 997, 1994 and so on get 156.
        dark[i] = static_cast<std::uint8_t>(i % 997 == 0 ? 156 : 5 + dark[i] % 3);
    }
    return dark;
}

// Makes each frame once and keeps it by name, so the file written for the run and the expected
// picture start from the same bytes. The returned reference stays good as more names are added,
// since a map does not move its elements. Names other than f1.raw need digits after their first
// letter: "f2.raw" gives seed 2, as stoul stops at the dot, and a name without digits there makes
// it throw.
const std::vector<std::uint8_t>& frame_of(const std::string& name) {
    static std::map<std::string, std::vector<std::uint8_t>> frames;
    std::vector<std::uint8_t>& frame = frames[name];
    if (frame.empty()) {
        frame = name == "f1.raw"
                    ? chart::mosaic(chart::apply_vignetting(chart::render_test_chart()))
                    : test::random_frame(static_cast<std::uint32_t>(std::stoul(name.substr(1))));
    }
    return frame;
}

// Built once and kept for the whole run, so the spans that expected_png takes of it stay valid.
const std::vector<std::uint8_t>& sample_gain_file() {
    static const std::vector<std::uint8_t> bytes = chart::flat_field_for();
    return bytes;
}

// What a frame's picture must be: the in-memory conversion's, which the unit tests hold to the
// plain path and the formula; for 8 bits without a dark, today's single run's.
struct picture {
    bool dark = false;
    sample_depth depth = sample_depth::eight;
    bool gains = true;  // the sample gains beside the program, or none
};

// Builds the picture without the command line, by one of two routes. The zero-dark case asks for a
// picture with no dark, although its run is given one: that is how it shows that subtracting zeros
// changes nothing.
std::vector<std::uint8_t> expected_png(const std::string& name, const picture& p) {
    const std::vector<std::uint8_t> dark = dark_frame();
    std::optional<std::span<const std::uint8_t>> gains;
    if (p.gains) gains = std::span<const std::uint8_t>{sample_gain_file()};
    // The plain 8-bit picture goes through rendering and encoding as separate calls; a dark or 16
    // bits needs convert_in_memory and its options.
    if (!p.dark && p.depth == sample_depth::eight) {
        const flat_field decoded =
            p.gains ? decode_flat_field(std::span<const std::uint8_t, flat_field_bytes>{
                          sample_gain_file().data(), flat_field_bytes})
                    : unity_flat_field();
        const std::vector<std::uint8_t> rows = render_rgb_rows(view(frame_of(name)), decoded);
        return encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes>{rows}).bytes;
    }
    conversion_options options{std::nullopt, p.depth};
    // `dark` is a local of the whole function, so it outlives the conversion that reads it through
    // this view.
    if (p.dark) options.dark = view(dark);
    conversion_result png = convert_in_memory(frame_of(name), gains, 0, options);
    // An ASSERT cannot stand in a function that returns a value, so a failed conversion is
    // recorded here and the comparison still runs.
    EXPECT_EQ(png.failure, conversion_failure::none);
    return png.bytes;
}

std::string done(const std::string& input) {
    return input + " -> " + output_name_of(input) + " : Done!\n";
}

// The singular is for exactly one frame: summary(3, 2, 1) gives "3 frames: 2 converted, 1 failed".
std::string summary(int frames, int converted, int failed) {
    return std::to_string(frames) + (frames == 1 ? " frame: " : " frames: ") +
           std::to_string(converted) + " converted, " + std::to_string(failed) + " failed\n";
}

// Has to stay above calibration_cases: the table joins this string into its own while it is being
// initialised, and globals of one source file are initialised in order of definition.
const std::string dark_line = "dark frame dark.raw subtracted from every frame\n";

// One command line with all it must print and leave behind. It is an aggregate, so a case may
// leave off its last members and get their defaults; new members belong at the end, with a
// default.
struct calibration_case {
    const char* label;
    std::vector<std::string> args;  // behind --batch
    std::string out;                // console after the banner
    int status;
    std::vector<std::string> converted;  // frames whose pictures the run leaves
    // One description covers all the frames in `converted`; a case cannot mix depths or darks.
    picture expected = {};
    // The default does nothing rather than being empty, because the test calls it for every case
    // and calling an empty std::function throws.
    std::function<void(const fs::path&)> prepare = [](const fs::path&) {};
};

const calibration_case calibration_cases[] = {
    {"a dark: one line, then every frame with it taken",
     {"--dark", "dark.raw", "f1.raw", "f2.raw"},
     dark_line + done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     {true}},
    {"a dark among failing frames, on two jobs",
     {"--jobs", "2", "--dark", "dark.raw", "f1.raw", "short.raw", "f2.raw"},
     dark_line + done("f1.raw") + "ERROR reading short.raw: 100 bytes, a frame needs 307200\n" +
         done("f2.raw") + summary(3, 2, 1),
     1,
     {"f1.raw", "f2.raw"},
     {true}},
    // Converted, the dark would give a black picture of itself: refused under any name for it.
    {"the dark listed as a frame",
     {"--jobs", "2", "--dark", "dark.raw", "f1.raw", "dark.raw", "./dark.raw", "dark.link",
      "f2.raw"},
     dark_line + done("f1.raw") + "ERROR dark.raw is the dark frame\n" +
         "ERROR ./dark.raw is the dark frame\n" + "ERROR dark.link is the dark frame\n" +
         done("f2.raw") + summary(5, 2, 3),
     1,
     {"f1.raw", "f2.raw"},
     {true},
     [](const fs::path& dir) { fs::create_hard_link(dir / "dark.raw", dir / "dark.link"); }},
    {"a dark and no gain file: both lines, unity gains",
     {"--dark", "dark.raw", "f1.raw"},
     "bin/zel_flat.raw flatfield not found\n" + dark_line + done("f1.raw") + summary(1, 1, 0),
     0,
     {"f1.raw"},
     {true, sample_depth::eight, false},
     [](const fs::path& dir) { fs::remove(dir / "bin/zel_flat.raw"); }},
    {"a zero dark: today's pictures byte for byte",
     {"--dark", "zero.raw", "f1.raw", "f2.raw"},
     "dark frame zero.raw subtracted from every frame\n" + done("f1.raw") + done("f2.raw") +
         summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"}},
    {"16 bits",
     {"--depth", "16", "f1.raw", "f2.raw"},
     done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     {false, sample_depth::sixteen}},
    {"8 bits: today's pictures",
     {"--depth", "8", "f1.raw"},
     done("f1.raw") + summary(1, 1, 0),
     0,
     {"f1.raw"}},
    {"a dark and 16 bits",
     {"--depth", "16", "--dark", "dark.raw", "--", "f1.raw", "f2.raw"},
     dark_line + done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     {true, sample_depth::sixteen}},
    {"a short dark: nothing converted",
     {"--dark", "short.raw", "f1.raw"},
     "ERROR reading short.raw: 100 bytes, a dark frame needs exactly 307200\n",
     test::bad_input_status,
     {}},
    {"a dark a byte longer than a frame",
     {"--dark", "long.raw", "f1.raw"},
     "ERROR reading long.raw: 307201 bytes, a dark frame needs exactly 307200\n",
     test::bad_input_status,
     {}},
    {"the gain file named as the dark",
     {"--dark", "bin/zel_flat.raw", "f1.raw"},
     "ERROR reading bin/zel_flat.raw: 1843200 bytes, a dark frame needs exactly 307200\n",
     test::bad_input_status,
     {}},
    {"a missing dark",
     {"--dark", "none.raw", "f1.raw"},
     "ERROR reading none.raw: No such file or directory\n",
     test::bad_input_status,
     {}},
    {"a directory as the dark",
     {"--dark", "folder", "f1.raw"},
     "ERROR reading folder: not a regular file\n",
     test::bad_input_status,
     {}},
    // The dark is read first; neither the gain file's line nor its refusal comes before it.
    {"a short dark and a short gain file",
     {"--dark", "short.raw", "f1.raw"},
     "ERROR reading short.raw: 100 bytes, a dark frame needs exactly 307200\n",
     test::bad_input_status,
     {},
     {},
     [](const fs::path& dir) {
         test::write_file(dir / "bin/zel_flat.raw", test::gain_file_of_size(0x8000, 10));
     }},
    {"a good dark and a short gain file",
     {"--dark", "dark.raw", "f1.raw"},
     "ERROR reading bin/zel_flat.raw: 10 bytes, a flatfield needs 1843200\n",
     test::bad_input_status,
     {},
     {},
     [](const fs::path& dir) {
         test::write_file(dir / "bin/zel_flat.raw", test::gain_file_of_size(0x8000, 10));
     }},
    {"--dark without a name",
     {"--dark"},
     "zel2rgb: option '--dark' requires an argument\n" + try_help,
     2,
     {}},
    {"--depth without a number",
     {"--depth"},
     "zel2rgb: option '--depth' requires an argument\n" + try_help,
     2,
     {}},
    {"--depth 12", {"--depth", "12", "f1.raw"}, "ERROR --depth needs 8 or 16, not 12\n", 2, {}},
    {"--depth 016", {"--depth", "016", "f1.raw"}, "ERROR --depth needs 8 or 16, not 016\n", 2, {}},
};

// GoogleTest finds this by its name and argument type, and shows the label in failures instead of
// the bytes of the struct.
void PrintTo(const calibration_case& c, std::ostream* out) {
    *out << c.label;
}

// converter_fixture brings the directory, the gain file's writer and the runner; TestWithParam
// brings GetParam.
class BatchCalibration : public test::converter_fixture,
                         public ::testing::TestWithParam<calibration_case> {};

// Every case starts with the same files, good and bad, whether its command line names them or not,
// so a case differs only in its arguments and its `prepare` step.
TEST_P(BatchCalibration, PrintsTheDarkOnceAndWritesThePicturesOfTheFormula) {
    const calibration_case& c = GetParam();
    for (const char* name : {"f1.raw", "f2.raw"}) test::write_file(dir / name, frame_of(name));
    test::write_file(dir / "dark.raw", dark_frame());
    test::write_file(dir / "zero.raw", std::vector<std::uint8_t>(raw_frame_bytes, 0));
    test::write_file(dir / "short.raw", test::frame_of_size(100));
    test::write_file(dir / "long.raw", test::frame_of_size(raw_frame_bytes + 1));
    fs::create_directory(dir / "folder");
    put_gains(sample_gain_file());
    // Comes after put_gains, since some cases remove or replace the gain file, and before the
    // snapshot, so that their changes count as the starting state.
    c.prepare(dir.path());
    const test::file_snapshot before = test::snapshot(dir.path());

    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::run_result r = run(args);
    EXPECT_EQ(r.out, test::banner + c.out);
    EXPECT_EQ(r.status, c.status);

    // The starting files plus the expected pictures are the whole directory the run may leave. A
    // missing picture, a stray file or a changed input therefore all show up as a difference.
    test::file_snapshot expected = before;
    for (const std::string& frame : c.converted) {
        expected[output_name_of(frame)] = expected_png(frame, c.expected);
    }
    EXPECT_EQ(test::changes_between(expected, test::snapshot(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchCalibration, ::testing::ValuesIn(calibration_cases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "16
                             // bits" becomes 16_bits. Two labels that differ only in punctuation
                             // would give the same name, which GoogleTest rejects.
                             std::string name;
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             for (const char ch : std::string(info.param.label))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A fixture without a parameter, for the command lines that do not start with --batch.
class BatchCalibrationCommandLine : public test::converter_fixture, public ::testing::Test {};

// The single run takes one argument as it always has; the options of a batch there are a usage
// error, which says where they belong.
TEST_F(BatchCalibrationCommandLine, TheSingleRunTakesNoDarkAndNoDepth) {
    test::write_file(dir / "f1.raw", frame_of("f1.raw"));
    test::write_file(dir / "dark.raw", dark_frame());
    put_gains(sample_gain_file());
    const test::file_snapshot before = test::snapshot(dir.path());
    for (const char* option : {"--dark", "--depth"}) {
        const test::run_result r = run({option, "dark.raw", "f1.raw"});
        EXPECT_EQ(r.out, test::banner + "zel2rgb: option '" + option +
                             "' is one of --batch or --watch, which must come first\n" + try_help);
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "");
}

}  // namespace
}  // namespace zel
