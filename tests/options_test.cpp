// The option table and the command lines taken apart by it: every option in every form that
// takes it and in every way of writing it, the refusals in glibc's words, and the values a
// batch and a watch check themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/option_table.hpp"
#include "apps/zel2rgb/batch_options.hpp"

namespace zel {
namespace {

// The first test walks this list, so a form missing here goes untested there. The numeric value of
// a form is also the position of its bit in the forms mask of a table row.
constexpr command_form every_form[] = {command_form::batch, command_form::watch,
                                       command_form::zelflat, command_form::zeldark};

// The pointers in args borrow from words, so words must outlive the call. The array of pointers
// itself is gone when this returns, and callers read the result after that while still holding
// their words.
parsed_command parse(command_form form, const std::vector<std::string>& words) {
    std::vector<const char*> args;
    for (const std::string& word : words) args.push_back(word.c_str());
    return parse_command(form, args);
}

std::string shown(const std::vector<std::string>& words) {
    return testing::PrintToString(words);
}

// Each way of writing an option, for every option of the table in every form that takes it: a
// value behind '=' or as the next argument, short forms alone or attached, before and after an
// operand; every option of another form is unknown here.
TEST(OptionTable, TakesEveryOptionInEveryFormThatTakesIt) {
    for (const command_form form : every_form) {
        const unsigned bit = 1U << static_cast<unsigned>(form);
        for (const option_row& row : option_table()) {
            // A switch is expected back with an empty value. For the others the letter v will do,
            // even for an option such as --jobs that wants a number, because parse_command hands
            // values on unchecked; the checks belong to parse_batch_command and
            // parse_watch_command.
            const std::string value = row.value == nullptr ? "" : "v";
            const std::string name = std::string{"--"} + row.name;
            std::vector<std::vector<std::string>> writings;
            if (row.value == nullptr) {
                writings = {{name, "f.raw"}, {"f.raw", name}};
                if (row.short_name != '\0') {
                    const std::string letter = std::string{"-"} + row.short_name;
                    writings.push_back({letter, "f.raw"});
                    writings.push_back({"f.raw", letter});
                }
            } else {
                // With a row named jobs these are --jobs v, --jobs=v and the same two after the
                // operand. The operand behind a separate value shows that exactly one argument was
                // consumed.
                writings = {{name, value, "f.raw"},
                            {name + "=" + value, "f.raw"},
                            {"f.raw", name, value},
                            {"f.raw", name + "=" + value}};
                if (row.short_name != '\0') {
                    const std::string letter = std::string{"-"} + row.short_name;
                    writings.push_back({letter, value, "f.raw"});
                    writings.push_back({letter + value, "f.raw"});
                    writings.push_back({"f.raw", letter + value});
                }
            }
            for (const std::vector<std::string>& words : writings) {
                const parsed_command command = parse(form, words);
                // For a foreign option some error is enough here; the exact words are checked in
                // RefusesInGlibcsWords. The continue skips the checks below, which expect a
                // successful parse.
                if ((row.forms & bit) == 0) {
                    EXPECT_NE(command.error, "") << program_of(form) << " " << shown(words);
                    continue;
                }
                ASSERT_EQ(command.error, "") << shown(words);
                ASSERT_EQ(command.options.size(), 1U) << shown(words);
                EXPECT_EQ(command.options[0].id, row.id) << shown(words);
                EXPECT_EQ(command.options[0].value, value) << shown(words);
                // --help and --version end the parsing where they stand.
                if (row.id != option_id::help && row.id != option_id::version) {
                    EXPECT_EQ(command.operands, std::vector<std::string>{"f.raw"}) << shown(words);
                }
            }
        }
    }
}

TEST(OptionTable, TakesTheFormsGnuToolsTake) {
    struct accepted {
        command_form form;
        std::vector<std::string> words;
        std::vector<std::pair<option_id, std::string>> options;
        std::vector<std::string> operands;
    };
    using enum option_id;
    // In -qj4 the letter q takes no value, so scanning goes on to j, which takes the rest of the
    // word, 4. In -q0o the o is the last letter, so its value is the next argument, pics. In the
    // two final cases g.raw came before -h and is kept, while cap came after --version and is not.
    const accepted cases[] = {
        // Short switches and a value in one word.
        {command_form::batch, {"-qj4", "a.raw"}, {{quiet, ""}, {jobs, "4"}}, {"a.raw"}},
        {command_form::batch,
         {"-q0o", "pics", "-"},
         {{quiet, ""}, {null, ""}, {out, "pics"}},
         {"-"}},
        // Abbreviations, with and without a value behind '='.
        {command_form::batch,
         {"--jo=3", "--q", "--comp", "fast", "a.raw"},
         {{jobs, "3"}, {quiet, ""}, {compression, "fast"}},
         {"a.raw"}},
        {command_form::watch, {"--m", "*.bin", "cap"}, {{match, "*.bin"}}, {"cap"}},
        {command_form::zelflat,
         {"--b", "--p", "p.png", "g.raw", "f.raw"},
         {{balance, ""}, {preview, "p.png"}},
         {"g.raw", "f.raw"}},
        {command_form::zeldark, {"m.raw", "--rep", "d.raw"}, {{replace, ""}}, {"m.raw", "d.raw"}},
        // Operands keep their order around options; "--" ends the options and "-" is an operand.
        {command_form::batch,
         {"b.raw", "-q", "a.raw", "--", "--quiet", "-x.raw", "-"},
         {{quiet, ""}},
         {"b.raw", "a.raw", "--quiet", "-x.raw", "-"}},
        // A value is the next argument whatever it looks like.
        {command_form::batch,
         {"--dark", "--", "--flat", "-", "a.raw"},
         {{dark, "--"}, {flat, "-"}},
         {"a.raw"}},
        {command_form::batch,
         {"--flat=a=b.raw", "--out=", "a.raw"},
         {{flat, "a=b.raw"}, {out, ""}},
         {"a.raw"}},
        // --help anywhere, whatever follows it.
        {command_form::zelflat, {"g.raw", "-h", "--bogus"}, {{help, ""}}, {"g.raw"}},
        {command_form::watch, {"--version", "cap", "--bogus"}, {{version, ""}}, {}},
    };
    for (const accepted& c : cases) {
        const parsed_command command = parse(c.form, c.words);
        ASSERT_EQ(command.error, "") << shown(c.words);
        // Options are copied into plain pairs so that one comparison covers ids, values, count and
        // order; for -q0o pics the expected order is quiet, null, out.
        std::vector<std::pair<option_id, std::string>> options;
        for (const given_option& given : command.options)
            options.emplace_back(given.id, given.value);
        EXPECT_EQ(options, c.options) << shown(c.words);
        EXPECT_EQ(command.operands, c.operands) << shown(c.words);
    }
}

// glibc's words, whatever the locale and whichever getopt_long the platform has.
TEST(OptionTable, RefusesInGlibcsWords) {
    struct refused {
        command_form form;
        std::vector<std::string> words;
        std::string first_line;
    };
    // What the message quotes depends on the refusal. An unrecognized long option is quoted as
    // typed, value included, as in '--fast=1'; a short one by its letter alone, so -qx names x
    // after q was accepted. A missing value is reported under the full name, so --jo becomes
    // '--jobs', while an ambiguous abbreviation stays as typed and is followed by its candidates.
    const refused cases[] = {
        {command_form::batch, {"--bogus", "a.raw"}, "zel2rgb: unrecognized option '--bogus'"},
        {command_form::batch, {"a.raw", "--fast=1"}, "zel2rgb: unrecognized option '--fast=1'"},
        {command_form::batch, {"-x", "a.raw"}, "zel2rgb: invalid option -- 'x'"},
        {command_form::batch, {"-qx", "a.raw"}, "zel2rgb: invalid option -- 'x'"},
        {command_form::batch, {"a.raw", "-j"}, "zel2rgb: option requires an argument -- 'j'"},
        {command_form::batch, {"a.raw", "--jobs"}, "zel2rgb: option '--jobs' requires an argument"},
        {command_form::batch, {"a.raw", "--jo"}, "zel2rgb: option '--jobs' requires an argument"},
        {command_form::batch,
         {"--quiet=yes", "a.raw"},
         "zel2rgb: option '--quiet' doesn't allow an argument"},
        {command_form::batch,
         {"--d", "x", "a.raw"},
         "zel2rgb: option '--d' is ambiguous; possibilities: '--dark' '--depth'"},
        // Each form's own options: a watch's pattern is no batch's, nor a batch's -0 a watch's.
        {command_form::batch,
         {"--match", "*.raw", "a.raw"},
         "zel2rgb: unrecognized option '--match'"},
        {command_form::watch, {"-0", "cap"}, "zel2rgb: invalid option -- '0'"},
        {command_form::batch, {"--batch", "a.raw"}, "zel2rgb: unrecognized option '--batch'"},
        {command_form::zelflat, {"--bogus"}, "zelflat: unrecognized option '--bogus'"},
        {command_form::zeldark,
         {"--balance", "m.raw", "d.raw"},
         "zeldark: unrecognized option '--balance'"},
    };
    for (const refused& c : cases) {
        const parsed_command command = parse(c.form, c.words);
        const std::string program = program_of(c.form);
        EXPECT_EQ(command.error,
                  c.first_line + "\nTry '" + program + " --help' for more information.\n")
            << shown(c.words);
    }
}

// The values a batch and a watch check themselves, and their operands; the last of a repeated
// option counts.
TEST(BatchCommand, ChecksTheValuesAndOperandsOfItsForm) {
    // Jobs is given as 2 and then as 5, in two ways of writing, and 5 must win. The operands a.raw
    // and b.raw stand between options and must come out as frames in that order.
    std::vector<std::string> words = {
        "-j", "2",    "a.raw",    "--jobs=5", "--depth", "16", "--compression=small",
        "-o", "pics", "--update", "b.raw"};
    std::vector<const char*> args;
    for (const std::string& word : words) args.push_back(word.c_str());
    const batch_command batch = parse_batch_command(args);
    ASSERT_TRUE(batch.options) << batch.error;
    EXPECT_EQ(batch.options->jobs, 5U);
    EXPECT_EQ(batch.options->depth, sample_depth::sixteen);
    EXPECT_EQ(batch.options->compression, png_compression::small);
    EXPECT_EQ(batch.options->out, "pics");
    EXPECT_TRUE(batch.options->update);
    EXPECT_EQ(batch.options->frames, (std::vector<std::string>{"a.raw", "b.raw"}));

    // The jobs prefix serves the batch and watch cases alike, since both report a bad count in the
    // same words.
    const std::string jobs = "ERROR --jobs needs a number from 1 to 1024, not ";
    const std::string levels = "ERROR --compression needs fast, fastest, small or default, not ";
    // The jobs cases sit at the edges of the range: 0 and 1025 lie one outside 1 to 1024, 2x has
    // text after its number, and 99999999999 exceeds 32 bits. An empty value leaves nothing after
    // the final blank of the message. Depth and compression go by exact spelling, so 016 and Fast
    // are refused.
    const std::pair<std::vector<const char*>, std::string> batch_refusals[] = {
        {{}, "ERROR no frames given: their names, or - to read them from standard input\n"},
        {{"--quiet", "--"},
         "ERROR no frames given: their names, or - to read them from standard input\n"},
        {{"--jobs", "0", "a.raw"}, jobs + "0\n"},
        {{"-j1025", "a.raw"}, jobs + "1025\n"},
        {{"--jobs=-1", "a.raw"}, jobs + "-1\n"},
        {{"-j", "2x", "a.raw"}, jobs + "2x\n"},
        {{"--jobs=", "a.raw"}, jobs + "\n"},
        {{"--jobs", "99999999999", "a.raw"}, jobs + "99999999999\n"},
        {{"--depth=12", "a.raw"}, "ERROR --depth needs 8 or 16, not 12\n"},
        {{"--depth", "016", "a.raw"}, "ERROR --depth needs 8 or 16, not 016\n"},
        {{"--compression=Fast", "a.raw"}, levels + "Fast\n"},
        {{"a.raw", "--compression", "1"}, levels + "1\n"},
        // Names bring control characters; the line stays one.
        {{"--depth", "1\n2", "a.raw"}, "ERROR --depth needs 8 or 16, not 1\\n2\n"},
    };
    for (const auto& [refused_args, error] : batch_refusals) {
        const batch_command command = parse_batch_command(refused_args);
        EXPECT_FALSE(command.options) << error;
        EXPECT_EQ(command.error, error);
    }
    // An option alone does not make up for the missing folder, and a second operand is refused by
    // name. The last case has its folder, so the count 0 is what gets reported.
    const std::pair<std::vector<const char*>, std::string> watch_refusals[] = {
        {{}, "ERROR --watch needs the folder to watch\n"},
        {{"--quiet"}, "ERROR --watch needs the folder to watch\n"},
        {{"cap", "other"}, "ERROR --watch watches one folder, not also other\n"},
        {{"cap", "-j0"}, jobs + "0\n"},
    };
    for (const auto& [refused_args, error] : watch_refusals) {
        const batch_command command = parse_watch_command(refused_args);
        EXPECT_FALSE(command.options) << error;
        EXPECT_EQ(command.error, error);
    }
    // The vector of arguments is a temporary that is gone before the checks read the result, so
    // what they read must not depend on it; the string literals themselves live on.
    const batch_command watch =
        parse_watch_command(std::vector<const char*>{"--match=frame_*", "cap", "-q"});
    ASSERT_TRUE(watch.options) << watch.error;
    EXPECT_EQ(watch.options->watched, "cap");
    EXPECT_EQ(watch.options->match, "frame_*");
    EXPECT_TRUE(watch.options->quiet);
    // Help is reported although --bogus follows, and version although no folder was given, so
    // neither request is lost to a later refusal.
    EXPECT_TRUE(parse_batch_command(std::vector<const char*>{"a.raw", "--help", "--bogus"}).help);
    EXPECT_TRUE(parse_watch_command(std::vector<const char*>{"--version"}).version);
}

// The converter's single run takes a file name first, unless it is an option of the other forms.
TEST(OptionTable, TellsAMisplacedOptionOfTheConverter) {
    const std::string try_help = "\nTry 'zel2rgb --help' for more information.\n";
    // The option is quoted as typed but looked up without its value, so --match=*.raw is found as
    // --match. The forms named are the ones that take it: batch and watch for --jobs, batch alone
    // for -0.
    EXPECT_EQ(
        misplaced_option_error("--jobs"),
        "zel2rgb: option '--jobs' is one of --batch or --watch, which must come first" + try_help);
    EXPECT_EQ(misplaced_option_error("-0"),
              "zel2rgb: option '-0' is one of --batch, which must come first" + try_help);
    EXPECT_EQ(
        misplaced_option_error("--match=*.raw"),
        "zel2rgb: option '--match=*.raw' is one of --watch, which must come first" + try_help);
    // An empty result means no complaint. Help and version pass, frame.raw is an operand, and
    // --replace is an option of zeldark, not of batch or watch. The match is exact: neither -j4,
    // with its value attached, nor --jobsx counts as an option.
    for (const char* name :
         {"-h", "--help", "--version", "frame.raw", "-j4", "--jobsx", "--replace"})
        EXPECT_EQ(misplaced_option_error(name), "") << name;
}

}  // namespace
}  // namespace zel
