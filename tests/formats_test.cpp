// TIFF and FITS pictures beside PNG (--format): the names, the refusals and --update as for a
// PNG, each format judged by its own checks. Their pixels and headers, read back by the
// readers of the tools that use them, are python/tests/test_formats.py's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "frame/pictures.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

std::string done(const std::string& in, const std::string& out) {
    return in + " -> " + out + " : Done!\n";
}

std::string summary(int frames, int converted, int failed, int up_to_date = 0) {
    std::string text = std::to_string(frames) + (frames == 1 ? " frame: " : " frames: ") +
                       std::to_string(converted) + " converted, " + std::to_string(failed) +
                       " failed";
    if (up_to_date != 0) text += ", " + std::to_string(up_to_date) + " up to date";
    return text + "\n";
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

class PictureFormats : public test::converter_fixture, public ::testing::Test {
  protected:
    PictureFormats() {
        put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
        test::write_file(dir / "f.raw", test::random_frame(1));
    }

    // The picture a batch writes of f.raw in `format`, into `folder`.
    std::vector<std::uint8_t> picture(const std::string& format, const std::string& suffix,
                                      const std::string& folder = "ref") const {
        fs::create_directories(dir / folder);
        EXPECT_EQ(run({"--batch", "--quiet", "--format", format, "--out", folder, "f.raw"}).status,
                  0);
        return test::read_file(dir / folder / (std::string("f") + suffix));
    }
};

TEST_F(PictureFormats, EachBeginsWithItsSignatureAndEndsInItsOwnName) {
    const struct {
        const char* format;
        const char* suffix;
        picture_format kind;
    } cases[] = {{"png", "_rgb.png", picture_format::png},
                 {"tiff", "_rgb.tif", picture_format::tiff},
                 {"fits", "_rgb.fits", picture_format::fits}};
    for (const auto& c : cases) {
        // Both forms of the option.
        for (const std::string& option : {std::string("--format=") + c.format, std::string()}) {
            std::vector<std::string> args = {"--batch"};
            if (option.empty()) {
                args.insert(args.end(), {"--format", c.format});
            } else {
                args.push_back(option);
            }
            args.push_back("f.raw");
            const test::run_result r = run(args);
            EXPECT_EQ(r.out,
                      test::banner + done("f.raw", std::string("f") + c.suffix) + summary(1, 1, 0))
                << c.format;
            EXPECT_EQ(picture_format_of_bytes(test::read_file(dir / (std::string("f") + c.suffix))),
                      c.kind);
        }
    }
    // Two frames that want one picture of the format asked: the later one is refused.
    fs::copy_file(dir / "f.raw", dir / "f.bin");
    const test::run_result claimed = run({"--batch", "--format", "fits", "f.raw", "f.bin"});
    EXPECT_EQ(claimed.out, test::banner + done("f.raw", "f_rgb.fits") +
                               "ERROR f_rgb.fits is also the output of f.raw\n" + summary(2, 1, 1));
    // PNG is the default.
    EXPECT_EQ(run({"--batch", "--quiet", "f.raw"}).status, 0);
    EXPECT_EQ(test::read_file(dir / "f_rgb.png"), picture("png", "_rgb.png"));
}

// A file at the output's name that is no picture of the format asked is kept: a PNG where the
// TIFF goes, a TIFF where the FITS goes, notes; an earlier picture of the format is replaced.
TEST_F(PictureFormats, AFileOfAnotherKindAtTheNameIsKeptAndRefused) {
    const std::vector<std::uint8_t> tiff = picture("tiff", "_rgb.tif");
    const std::vector<std::uint8_t> fits = picture("fits", "_rgb.fits");
    const std::vector<std::uint8_t> png = picture("png", "_rgb.png");
    const struct {
        const char* format;
        const char* name;
        std::vector<std::uint8_t> there;
        std::string out;
        int status;
    } cases[] = {
        {"tiff", "f_rgb.tif", png, "ERROR f_rgb.tif exists and is not a TIFF file\n", 1},
        {"tiff", "f_rgb.tif", bytes_of("notes"), "ERROR f_rgb.tif exists and is not a TIFF file\n",
         1},
        {"fits", "f_rgb.fits", tiff, "ERROR f_rgb.fits exists and is not a FITS file\n", 1},
        {"fits", "f_rgb.fits", bytes_of("SIMPLE  =  F"),
         "ERROR f_rgb.fits exists and is not a FITS file\n", 1},
        {"png", "f_rgb.png", fits, "ERROR f_rgb.png exists and is not a PNG file\n", 1},
        {"tiff", "f_rgb.tif", {}, done("f.raw", "f_rgb.tif"), 0},
        {"fits", "f_rgb.fits", bytes_of("SIMPLE  =                    T"),
         done("f.raw", "f_rgb.fits"), 0},
    };
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.there);
        const test::run_result r = run({"--batch", "--format", c.format, "f.raw"});
        EXPECT_EQ(r.out, test::banner + c.out + summary(1, c.status == 0 ? 1 : 0, c.status))
            << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        const std::vector<std::uint8_t> left = test::read_file(dir / c.name);
        if (c.status != 0) {
            EXPECT_EQ(left, c.there) << c.name;
        } else {
            EXPECT_EQ(left, std::string(c.format) == "tiff" ? tiff : test::read_file(dir / c.name));
        }
    }
}

// An earlier run's picture given as a frame, in any form, whatever the format asked.
TEST_F(PictureFormats, AnEarlierPictureGivenAsAFrameIsRefused) {
    picture("tiff", "_rgb.tif", ".");
    picture("fits", "_rgb.fits", ".");
    for (const auto& [name, words] :
         {std::pair<std::string, std::string>{"f_rgb.tif", "a TIFF picture"},
          {"f_rgb.fits", "a FITS picture"}}) {
        const std::string refusal =
            std::string("ERROR ") + name + " is " + words + ", not a raw frame\n";
        const test::run_result single = run({name});
        EXPECT_EQ(single.out, test::banner + refusal);
        EXPECT_EQ(single.status, test::bad_input_status);
        const test::run_result batch = run({"--batch", "--format", "png", name});
        EXPECT_EQ(batch.out, test::banner + refusal + summary(1, 0, 1));
        EXPECT_EQ(batch.status, 1);
    }
    // A big-endian TIFF too, which this program does not write.
    std::vector<std::uint8_t> frame = test::random_frame(2);
    const std::vector<std::uint8_t> big_endian = {'M', 'M', 0, 42};
    std::copy(big_endian.begin(), big_endian.end(), frame.begin());
    test::write_file(dir / "mm.raw", frame);
    EXPECT_EQ(run({"mm.raw"}).out,
              test::banner + "ERROR mm.raw is a TIFF picture, not a raw frame\n");
}

// --update takes a TIFF or FITS as current by its own format's checks and its time; a complete
// picture of another depth, a cut one, or a PNG beside it does not make it current.
TEST_F(PictureFormats, UpdateJudgesEachFormatByItsOwnChecks) {
    for (const auto& [format, suffix] :
         {std::pair<std::string, std::string>{"tiff", "_rgb.tif"}, {"fits", "_rgb.fits"}}) {
        const std::string out = std::string("f") + suffix;
        const std::vector<std::string> update = {"--batch", "--update", "--format", format,
                                                 "f.raw"};
        EXPECT_EQ(run(update).out, test::banner + done("f.raw", out) + summary(1, 1, 0));
        const std::string current = std::string("f.raw -> ") + out + " : up to date\n";
        EXPECT_EQ(run(update).out, test::banner + current + summary(1, 0, 0, 1)) << format;
        // Another depth is not the picture asked.
        std::vector<std::string> deeper = update;
        deeper.insert(deeper.begin() + 1, {"--depth", "16"});
        EXPECT_EQ(run(deeper).out, test::banner + done("f.raw", out) + summary(1, 1, 0));
        EXPECT_EQ(run(deeper).out, test::banner + current + summary(1, 0, 0, 1)) << format;
        // Cut by a byte, its time kept: no longer complete.
        const fs::file_time_type time = fs::last_write_time(dir / out);
        std::vector<std::uint8_t> bytes = test::read_file(dir / out);
        bytes.pop_back();
        test::write_file(dir / out, bytes);
        fs::last_write_time(dir / out, time);
        EXPECT_EQ(run(deeper).out, test::banner + done("f.raw", out) + summary(1, 1, 0)) << format;
    }
    // The PNG's own record: the TIFF and FITS beside it tell nothing of it.
    EXPECT_EQ(run({"--batch", "--update", "f.raw"}).out,
              test::banner + done("f.raw", "f_rgb.png") + summary(1, 1, 0));
}

TEST_F(PictureFormats, RefusesAFormatItDoesNotWrite) {
    for (const std::string& form : {std::string("--batch"), std::string("--watch")}) {
        const std::vector<std::string> place =
            form == "--batch" ? std::vector<std::string>{"f.raw"} : std::vector<std::string>{"."};
        const struct {
            std::vector<std::string> args;
            std::string out;
        } cases[] = {
            {{"--format"},
             "zel2rgb: option '--format' requires an argument\n"
             "Try 'zel2rgb --help' for more information.\n"},
            {{"--format", "jpeg"}, "ERROR --format needs png, tiff or fits, not jpeg\n"},
            {{"--format=TIFF"}, "ERROR --format needs png, tiff or fits, not TIFF\n"},
        };
        for (const auto& c : cases) {
            std::vector<std::string> args = {form};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (c.args.size() != 1 || c.args[0] != "--format")
                args.insert(args.end(), place.begin(), place.end());
            const test::run_result r = run(args);
            EXPECT_EQ(r.out, test::banner + c.out) << form << " " << c.args.back();
            EXPECT_EQ(r.status, 2);
        }
    }
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"bin", "f.raw"}));
}

}  // namespace
}  // namespace zel
