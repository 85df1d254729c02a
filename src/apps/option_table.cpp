/*
 * Keeps the command-line options as one constant table and derives the parser, the help text, the
 * manual section and the usage errors from it. The parser and the listings walk the same rows and
 * take those whose form bits meet the ones asked for, so the order of the rows is the order of the
 * listings. parse_command turns its rows into getopt_long's descriptions and maps the codes that
 * come back to option ids; a refusal goes through refusal_of and usage_error into the result's
 * error text. Help and manual share help_line_of, so both say the same of an option.
 */
#include "apps/option_table.hpp"

#include <getopt.h>

#include <algorithm>
#include <array>

namespace zel {

namespace {

using enum option_id;
constexpr unsigned batch_and_watch = form::batch | form::watch;

// Value names tell the completion what to offer: FILE a frame or gain file (*.raw), PNG a
// picture, DIR a folder; the choices, where there are some, are the words it offers.
// Each help line fits the console's 80 columns beside its option (a test holds it so).
// clang-format off
constexpr std::array rows{
    //         id           long name      short value   choices                       forms
    //         default                           help
    option_row{flat,        "flat",        '\0', "FILE",  nullptr,                      batch_and_watch,
               "where a single run finds it",    "the gain file"},
    option_row{dark,        "dark",        '\0', "FILE",  nullptr,                      batch_and_watch | form::zelflat,
               nullptr,                          "a master dark subtracted from every frame"},
    option_row{depth,       "depth",       '\0', "8|16",  "8 16",                       batch_and_watch,
               "8",                              "bits a channel of the pictures"},
    option_row{compression, "compression", '\0', "LEVEL", "fast fastest small default", batch_and_watch,
               "default",                        "fast, fastest, small or default"},
    option_row{format,      "format",      '\0', "FORMAT", "png tiff fits",             batch_and_watch,
               "png",                            "png, tiff or fits"},
    option_row{jobs,        "jobs",        'j',  "N",     nullptr,                      batch_and_watch,
               "one a CPU",                      "frames at once, 1 to 1024"},
    option_row{quiet,       "quiet",       'q',  nullptr, nullptr,                      batch_and_watch,
               nullptr,                          "no line for a frame converted or up to date"},
    option_row{out,         "out",         'o',  "DIR",   nullptr,                      batch_and_watch,
               "beside each frame",              "folder for the pictures"},
    option_row{update,      "update",      '\0', nullptr, nullptr,                      form::batch,
               nullptr,                          "leave current pictures alone"},
    option_row{null,        "null",        '0',  nullptr, nullptr,                      form::batch,
               nullptr,                          "names on standard input end in NUL"},
    option_row{match,       "match",       '\0', "GLOB",  nullptr,                      form::watch,
               "*.raw",                          "names of the frames"},
    option_row{balance,     "balance",     '\0', nullptr, nullptr,                      form::zelflat,
               nullptr,                          "every channel to green's level (white balance)"},
    option_row{preview,     "preview",     '\0', "PNG",   nullptr,                      form::zelflat,
               nullptr,                          "also a picture of the gains"},
    option_row{replace,     "replace",     '\0', nullptr, nullptr,                      form::zeldark,
               nullptr,                          "replace an existing master dark"},
    option_row{help,        "help",        'h',  nullptr, nullptr,                      form::every,
               nullptr,                          "show this help and end"},
    option_row{version,     "version",     '\0', nullptr, nullptr,                      form::every,
               nullptr,                          "show the version and licence and end"},
};
// clang-format on

unsigned bit_of(command_form which) {
    // The enumerator's position is the bit's position, so command_form and the form:: constants
    // must keep the same order: zeldark is 3 and gives 8, which is form::zeldark.
    return 1U << static_cast<unsigned>(which);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

// Both converter forms name zel2rgb here, so the hint points to the program's one --help. The text
// ends in a newline and is ready to print.
std::string usage_error(command_form which, const std::string& text) {
    const std::string program = program_of(which);
    return program + ": " + text + "\nTry '" + program + " --help' for more information.\n";
}

// glibc's words for what getopt_long refused, written here so that every platform and locale
// prints the same. Which refusal it was comes from the option alone (`option`, getopt_long's
// optopt): one that takes a value can only have missed it, one that takes none can only have been
// given one; BSD's getopt_long, mingw-w64's, returns ':' for the latter where glibc returns '?'.
// `word` is the argument it was looking at.
std::string refusal_of(const std::vector<option_row>& taken, int option, std::string_view word) {
    // An id from 256 up means that getopt_long knew the long name and refused only its value. The
    // ids it can report were built from `taken`, so the search finds a row.
    if (option >= static_cast<int>(flat)) {
        const auto row = std::ranges::find(taken, static_cast<option_id>(option), &option_row::id);
        const std::string name = "--" + std::string{row->name};
        return row->value != nullptr ? "option " + quoted(name) + " requires an argument"
                                     : "option " + quoted(name) + " doesn't allow an argument";
    }
    if (option != 0) {
        const std::string letter(1, static_cast<char>(option));
        // Here the letter may be unknown, so the end is tested before the row is read. Rows
        // without a short name hold '\0', which cannot match because `option` is not 0.
        const auto row =
            std::ranges::find(taken, static_cast<char>(option), &option_row::short_name);
        return row != taken.end() && row->value != nullptr
                   ? "option requires an argument -- " + quoted(letter)
                   : "invalid option -- " + quoted(letter);
    }
    // A long name that names none of the options, or more than one.
    if (!word.starts_with("--")) return "unrecognized option " + quoted(word);
    // Cuts the dashes and a value off, as in "--d=1", which leaves "d". For --batch that prefix
    // fits dark and depth, so the word is ambiguous and both are listed.
    std::string_view name = word.substr(2);
    name = name.substr(0, name.find('='));
    std::string possibilities;
    int matches = 0;
    for (const option_row& row : taken) {
        if (std::string_view{row.name}.starts_with(name)) {
            possibilities += " '--" + std::string{row.name} + "'";
            ++matches;
        }
    }
    if (matches > 1)
        return "option " + quoted(word) + " is ambiguous; possibilities:" + possibilities;
    return "unrecognized option " + quoted(word);
}

// Four spaces stand in for a missing "-j, ", so that the long names line up: "-j, --jobs=N" above
// "    --flat=FILE".
std::string dashed(const option_row& row) {
    std::string text = row.short_name != '\0' ? std::string{"-"} + row.short_name + ", " : "    ";
    text += "--";
    text += row.name;
    if (row.value != nullptr) {
        text += '=';
        text += row.value;
    }
    return text;
}

// The note behind a converter's option that only one of its forms takes.
const char* only_in(const option_row& row, unsigned forms) {
    const unsigned taking = row.forms & forms & batch_and_watch;
    // The note helps only where both converter forms are listed together; a listing for one form,
    // or for a calibration tool, goes without it.
    if ((forms & batch_and_watch) != batch_and_watch) return nullptr;
    if (taking == form::batch) return "--batch only";
    if (taking == form::watch) return "--watch only";
    return nullptr;
}

// For match, with both converter forms asked for, this gives "names of the frames (default:
// *.raw); --watch only".
std::string help_line_of(const option_row& row, unsigned forms) {
    std::string text = row.help;
    if (row.default_value != nullptr) {
        text += " (default: ";
        text += row.default_value;
        text += ')';
    }
    if (const char* note = only_in(row, forms)) {
        text += "; ";
        text += note;
    }
    return text;
}

// Escapes hyphens and backslashes, which roff would otherwise read as a breakable hyphen and the
// start of an escape.
std::string roff(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (ch == '-' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace

std::span<const option_row> option_table() {
    return rows;
}

std::vector<option_row> options_of(command_form which) {
    std::vector<option_row> taken;
    for (const option_row& row : rows) {
        if ((row.forms & bit_of(which)) != 0) taken.push_back(row);
    }
    return taken;
}

const char* program_of(command_form which) {
    switch (which) {
        case command_form::zelflat:
            return "zelflat";
        case command_form::zeldark:
            return "zeldark";
        default:
            return "zel2rgb";
    }
}

bool parsed_command::wants(option_id id) const {
    return std::ranges::find(options, id, &given_option::id) != options.end();
}

// Runs getopt_long over a private copy of the arguments until it ends, refuses a word or meets
// help or version. After a refusal the options read so far stay in the result, so a caller must
// look at `error` first. getopt_long keeps its place in global variables, so two calls must not
// overlap.
parsed_command parse_command(command_form which, std::span<const char* const> args) {
    const std::vector<option_row> taken = options_of(which);
    // '-': operands come back in place, so that options may follow them whatever
    // POSIXLY_CORRECT says; ':', as for a caller that words its own refusals.
    std::string letters = "-:";
    std::vector<option> longs;
    for (const option_row& row : taken) {
        // With a null flag pointer getopt_long returns the last member, here the option's id; a
        // short option returns its letter instead.
        longs.push_back({row.name, row.value != nullptr ? required_argument : no_argument, nullptr,
                         static_cast<int>(row.id)});
        if (row.short_name != '\0') {
            letters += row.short_name;
            if (row.value != nullptr) letters += ':';
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    // getopt_long's own copy: it may reorder what it is given.
    std::vector<std::string> words{program_of(which)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once `words` is complete, since a later insertion could move the
    // strings and leave them dangling.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    parsed_command command;
    // Keeps getopt_long from printing its own messages; refusal_of words them.
    opterr = 0;
    optind = 0;  // a fresh start, in glibc and in mingw-w64 alike
    for (;;) {
        const int code = getopt_long(argc, argv.data(), letters.c_str(), longs.data(), nullptr);
        if (code == -1) break;
        // With '-' leading the letters, an operand comes back as code 1 with its text in optarg.
        if (code == 1) {
            command.operands.emplace_back(optarg);
            continue;
        }
        if (code == '?' || code == ':') {
            // optind usually stands behind the refused word, and the cap keeps the index inside
            // the arguments. Within a group of short options it may not have moved yet, but
            // refusal_of reads the word only when optopt is 0, which is a long name.
            const std::string_view word = argv[std::min(optind, argc) - 1];
            command.error = usage_error(which, refusal_of(taken, optopt, word));
            return command;
        }
        option_id id = static_cast<option_id>(code);
        // A code below 256 is a short letter, so 'j' is looked up to give jobs. The letters came
        // from the same rows, so a row is found.
        if (code < static_cast<int>(flat)) {
            id = std::ranges::find(taken, static_cast<char>(code), &option_row::short_name)->id;
        }
        command.options.push_back({id, optarg != nullptr ? optarg : ""});
        // What follows is not examined: "--help --bogus" shows the help, while "--bogus --help" is
        // a usage error.
        if (id == help || id == version) return command;
    }
    // Only words behind "--" are left here; earlier operands were collected in the loop, so the
    // order holds.
    for (int at = optind; at < argc; ++at) command.operands.emplace_back(argv[at]);
    return command;
}

// A first pass finds the widest left part, a second writes the lines, so that the help texts start
// in one column.
std::string option_help(unsigned forms) {
    std::size_t width = 0;
    for (const option_row& row : rows) {
        if ((row.forms & forms) != 0) width = std::max(width, dashed(row).size());
    }
    // Two spaces of indent and at least two before the help. For zeldark the widest part is "
    // --replace" with 13 characters, so the column is 17 and the 10 of "-h, --help" get 5 spaces
    // behind them.
    const std::size_t column = width + 4;
    std::string text;
    for (const option_row& row : rows) {
        if ((row.forms & forms) == 0) continue;
        const std::string left = dashed(row);
        text += "  " + left + std::string(column - 2 - left.size(), ' ');
        text += help_line_of(row, forms);
        text += '\n';
    }
    return text;
}

std::string misplaced_option_error(std::string_view first) {
    for (const option_row& row : rows) {
        const unsigned taking = row.forms & batch_and_watch;
        // Skips the calibration tools' own options, and help and version, which this error does
        // not cover.
        if (taking == 0 || row.id == help || row.id == version) continue;
        const std::string name = "--" + std::string{row.name};
        // Matches only the full long name, with or without a value, and the bare letter. An
        // abbreviation such as "--job" or an attached value such as "-j4" gives the empty result.
        const bool named = first == name || first.starts_with(name + "=") ||
                           (row.short_name != '\0' && first == std::string{"-"} + row.short_name);
        if (!named) continue;
        const char* forms = taking == form::batch   ? "--batch"
                            : taking == form::watch ? "--watch"
                                                    : "--batch or --watch";
        // The form given here serves only to name zel2rgb in the message.
        return usage_error(command_form::batch, "option " + quoted(first) + " is one of " + forms +
                                                    ", which must come first");
    }
    return {};
}

std::string help_text(std::string_view usage_lines, unsigned forms, std::string_view program) {
    return std::string{usage_lines} + "\n\nOptions:\n" + option_help(forms) +
           "\nFull documentation: man " + std::string{program};
}

// Writes a .TP entry for each option taken: a line with the names in bold and the value in
// italics, then the help line as the entry's body.
std::string manual_options(unsigned forms) {
    std::string text = ".SH OPTIONS\n";
    for (const option_row& row : rows) {
        if ((row.forms & forms) == 0) continue;
        // Piece by piece: GCC 12 takes `"literal" + std::string&&` for an overlapping copy.
        text += ".TP\n";
        // The letter goes out without roff(), so a short name must not need escaping.
        if (row.short_name != '\0') {
            text += "\\fB\\-";
            text += row.short_name;
            text += "\\fR, ";
        }
        text += "\\fB\\-\\-";
        text += roff(row.name);
        text += "\\fR";
        if (row.value != nullptr) {
            text += "=\\fI";
            text += roff(row.value);
            text += "\\fR";
        }
        text += '\n';
        text += roff(help_line_of(row, forms));
        text += '\n';
    }
    return text;
}

}  // namespace zel
