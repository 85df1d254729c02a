// The programs' command lines as GNU tools have theirs: the help and the manual pages list every
// option of the table, each line on its stream, and the statuses of usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apps/option_table.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

struct program_case {
    const char* binary;
    const char* name;
    unsigned forms;
    const char* banner;
};

const program_case programs[] = {
    {ZEL2RGB_BINARY, "zel2rgb", form::batch | form::watch, "KAV ZEL RAW to RGB conversion tool v"},
    {ZELFLAT_BINARY, "zelflat", form::zelflat, "KAV ZEL flat-field calibration tool v"},
    {ZELDARK_BINARY, "zeldark", form::zeldark, "KAV ZEL dark-frame calibration tool v"},
};

std::string source_file(const std::string& name) {
    const std::vector<std::uint8_t> bytes =
        test::read_file(std::string{ZEL_SOURCE_DIR} + "/" + name);
    return {bytes.begin(), bytes.end()};
}

// The manual page's OPTIONS section, ".SH OPTIONS" up to the next section.
std::string options_section(const std::string& page) {
    const std::size_t start = page.find(".SH OPTIONS\n");
    if (start == std::string::npos) return "";
    return page.substr(start, page.find("\n.SH ", start + 1) + 1 - start);
}

// Every option of the table in each program's --help, on a line of its own that begins with it
// (its short form first where it has one), and in its manual page, whose OPTIONS section is the
// table's. The help ends by naming the manual.
TEST(CommandLine, HelpAndManualPagesListEveryOptionOfTheTable) {
    const test::temp_dir dir;
    for (const program_case& p : programs) {
        const test::run_result r =
            test::run_binary(p.binary, {"--help"}, {dir.path(), p.name, false, {}, true});
        EXPECT_EQ(r.status, 0) << p.name;
        EXPECT_EQ(r.err, "") << p.name;
        EXPECT_TRUE(r.out.starts_with(std::string{p.banner} + ZEL_VERSION_TEXT "\n\nUsage: "))
            << r.out;
        EXPECT_TRUE(r.out.ends_with("\n\nFull documentation: man " + std::string{p.name} + "\n"))
            << r.out;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (const option_row& row : option_table()) {
            if ((row.forms & p.forms) == 0) continue;
            std::string start = row.short_name != '\0'
                                    ? std::string{"  -"} + row.short_name + ", --" + row.name
                                    : std::string{"      --"} + row.name;
            if (row.value != nullptr) start += std::string{"="} + row.value;
            start += ' ';
            const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.starts_with(start);
            });
            ASSERT_NE(line, lines.end()) << p.name << ": " << start;
            EXPECT_EQ(std::find_if(line + 1, lines.end(),
                                   [&](const std::string& l) { return l.starts_with(start); }),
                      lines.end())
                << p.name << ": " << start;
            // One line, within a console's 80 columns.
            EXPECT_LE(line->size(), 79U) << *line;
        }
        const std::string page = source_file(std::string{"man/"} + p.name + ".1");
        EXPECT_EQ(options_section(page), manual_options(p.forms))
            << "man/" << p.name << ".1: write its OPTIONS section with `zel_option_docs manual "
            << p.name << " FILE`";
    }
}

// An option added to the table reaches --help and the manual by itself, but not the page a user
// reads first: every long option a program's --help prints must be on that page too.
TEST(CommandLine, EveryOptionOfTheHelpIsOnItsDocumentsPage) {
    const test::temp_dir dir;
    const std::pair<const program_case&, const char*> pages[] = {
        {programs[0], "docs/batch-and-watch.md"},
        {programs[1], "docs/calibration.md"},
        {programs[2], "docs/calibration.md"}};
    for (const auto& [p, document] : pages) {
        const std::string help =
            test::run_binary(p.binary, {"--help"}, {dir.path(), p.name, false, {}, true}).out;
        const std::string page = source_file(document);
        std::size_t options = 0;
        std::istringstream in(help.substr(help.find("\nOptions:\n")));
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find("--");
            if (!line.starts_with("  ") || at == std::string::npos) continue;
            const std::string name = line.substr(at, line.find_first_of("= ", at) - at);
            ++options;
            bool found = false;
            for (std::size_t seen = page.find(name); seen != std::string::npos && !found;
                 seen = page.find(name, seen + 1)) {
                const char next = seen + name.size() < page.size() ? page[seen + name.size()] : ' ';
                found = !std::isalnum(static_cast<unsigned char>(next)) && next != '-';
            }
            EXPECT_TRUE(found) << document << " does not name " << name << " of " << p.name;
        }
        EXPECT_GE(options, 3U) << p.name << "'s help lists no options:\n" << help;
    }
}

class CommandLineStreams : public test::converter_fixture, public ::testing::Test {
  protected:
    test::run_result run_apart(const char* binary, const std::vector<std::string>& args) const {
        return test::run_binary(binary, args, {dir.path(), "bin/zel2rgb", false, {}, true});
    }
};

// Each kind of line on its stream: a frame's success and the summary on standard output, its
// failure, a missing gain file and every refusal on standard error; the single run's console all
// on standard output, as it always was.
TEST_F(CommandLineStreams, PutEachLineOnItsStream) {
    test::write_file(dir / "f1.raw", test::frame_of_size(raw_frame_bytes));
    test::write_file(dir / "dark.raw", test::frame_of_size(100));
    const std::string try_help = "Try 'zel2rgb --help' for more information.\n";
    struct stream_case {
        const char* binary;
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const stream_case cases[] = {
        {ZEL2RGB_BINARY,
         {"--batch", "f1.raw", "absent.raw"},
         test::banner + "f1.raw -> f1_rgb.png : Done!\n2 frames: 1 converted, 1 failed\n",
         "bin/zel_flat.raw flatfield not found\n"
         "ERROR opening absent.raw: No such file or directory\n",
         1},
        {ZEL2RGB_BINARY,
         {"--batch", "--dark", "dark.raw", "f1.raw"},
         test::banner,
         "ERROR reading dark.raw: 100 bytes, a dark frame needs exactly 307200\n",
         test::bad_input_status},
        {ZEL2RGB_BINARY,
         {"--batch", "-o", "f1.raw", "f1.raw"},
         test::banner,
         "ERROR f1.raw is not a directory\n",
         2},
        {ZEL2RGB_BINARY,
         {"--batch", "f1.raw", "--bogus"},
         test::banner,
         "zel2rgb: unrecognized option '--bogus'\n" + try_help,
         2},
        {ZEL2RGB_BINARY,
         {"--watch", "none"},
         test::banner,
         "ERROR watching none: No such file or directory\n",
         test::bad_input_status},
        {ZEL2RGB_BINARY,
         {"--watch", "-j"},
         test::banner,
         "zel2rgb: option requires an argument -- 'j'\n" + try_help,
         2},
        {ZEL2RGB_BINARY,
         {"f1.raw"},
         test::banner + "bin/zel_flat.raw flatfield not foundf1.raw -> f1_rgb.png : Done!",
         "",
         0},
        {ZEL2RGB_BINARY,
         {"absent.raw"},
         test::banner + "ERROR opening absent.raw\n",
         "",
         test::bad_input_status},
        {ZEL2RGB_BINARY, {}, test::banner + "Usage: ZEL2RGB <filename.raw>\n", "", 1},
        {ZELFLAT_BINARY,
         {"g.raw", "f1.raw", "absent.raw"},
         "KAV ZEL flat-field calibration tool v" ZEL_VERSION_TEXT "\n\n",
         "ERROR opening absent.raw: No such file or directory\n",
         test::bad_input_status},
        {ZELDARK_BINARY,
         {"m.raw", "f1.raw", "absent.raw"},
         "KAV ZEL dark-frame calibration tool v" ZEL_VERSION_TEXT "\n\n",
         "ERROR opening absent.raw: No such file or directory\n",
         test::bad_input_status},
        {ZELDARK_BINARY,
         {"m.raw", "f1.raw"},
         "KAV ZEL dark-frame calibration tool v" ZEL_VERSION_TEXT
         "\n\n1 frame -> m.raw : mean 127.4, max 255, 143870 hot sites (above 135.4)\n",
         "",
         0},
        {ZELDARK_BINARY,
         {"m.raw", "f1.raw"},
         "KAV ZEL dark-frame calibration tool v" ZEL_VERSION_TEXT "\n\n",
         "ERROR m.raw exists; --replace replaces it\n",
         1},
    };
    for (const stream_case& c : cases) {
        const test::run_result r = run_apart(c.binary, c.args);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
        test::fs::remove(dir / "f1_rgb.png");
    }
}

// The forms a user types, end to end: options among and after the frames, short ones together,
// abbreviations, "--" before a frame that looks like an option.
TEST_F(CommandLineStreams, TakesOptionsWhereverAGnuToolDoes) {
    test::write_file(dir / "f1.raw", test::frame_of_size(raw_frame_bytes));
    test::write_file(dir / "-x.raw", test::frame_of_size(raw_frame_bytes));
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    struct form_case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string both = "2 frames: 2 converted, 0 failed\n";
    const form_case cases[] = {
        {{"--batch", "-qj2", "f1.raw", "./-x.raw"}, test::banner + both},
        {{"--batch", "f1.raw", "--quiet", "--", "-x.raw"}, test::banner + both},
        {{"--batch", "f1.raw", "--qu", "--jobs=1", "./-x.raw"}, test::banner + both},
        {{"--batch", "--jobs", "1", "f1.raw"},
         test::banner + "f1.raw -> f1_rgb.png : Done!\n1 frame: 1 converted, 0 failed\n"},
    };
    for (const form_case& c : cases) {
        const test::run_result r = run_apart(ZEL2RGB_BINARY, c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace zel
