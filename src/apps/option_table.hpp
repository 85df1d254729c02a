// Every option of the programs, each declared once: the parser, --help, the manual pages' option
// lists and the bash completion all come from this table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// The command lines that take options: the converter's --batch and --watch, and the two
// calibration tools. The converter's single run takes none (its one argument is a file name).
enum class command_form : std::uint8_t { batch, watch, zelflat, zeldark };

// Values above any character, so that getopt_long's optopt tells a long option from a short one.
enum class option_id : int {
    flat = 256,
    dark,
    depth,
    compression,
    format,
    jobs,
    quiet,
    out,
    update,
    null,
    match,
    balance,
    preview,
    replace,
    help,
    version,
};

namespace form {
inline constexpr unsigned batch = 1U << 0U;
inline constexpr unsigned watch = 1U << 1U;
inline constexpr unsigned zelflat = 1U << 2U;
inline constexpr unsigned zeldark = 1U << 3U;
inline constexpr unsigned every = batch | watch | zelflat | zeldark;
}  // namespace form

struct option_row {
    option_id id;
    const char* name;           // the long name, without its dashes
    char short_name;            // '\0' for none
    const char* value;          // the value's name in help and manual; nullptr for a switch
    const char* choices;        // the words the value may be, space-separated; nullptr for any
    unsigned forms;             // form:: bits of the command lines that take it
    const char* default_value;  // what holds without it; nullptr where nothing needs saying
    const char* help;           // one line
};

std::span<const option_row> option_table();

// The rows one form takes, in the table's order.
std::vector<option_row> options_of(command_form form);

// The program whose command line a form is, as messages name it.
const char* program_of(command_form form);

struct given_option {
    option_id id;
    std::string value;  // "" for a switch
};

// A command line taken apart: its options in the order given and its operands (everything else,
// in order, all that follows "--" included). Options may follow operands; a long name may be
// abbreviated to any unambiguous prefix; a value follows '=' or is the next argument, a short
// option's also attached ("-j4", "-qj4"). Parsing stops at --help or --version.
struct parsed_command {
    std::vector<given_option> options;
    std::vector<std::string> operands;
    std::string error;  // a usage error's lines, as GNU tools word them; "" when none
    bool wants(option_id id) const;
};

// `args` are the arguments behind the program's name (behind "--batch" or "--watch" for those).
parsed_command parse_command(command_form form, std::span<const char* const> args);

// The text of `--help` between the usage lines and the pointer to the manual: one line an option
// of the forms given (form:: bits), its default, and for the converter the form that takes it
// where only one of --batch and --watch does.
std::string option_help(unsigned forms);

// The manual page's OPTIONS section for those forms, in roff, ".SH OPTIONS" to its last line.
std::string manual_options(unsigned forms);

// The usage error of a converter's first argument that is an option of --batch or --watch
// ("--jobs", "--jobs=4", "-j"), which must come first; "" for any other argument, a file name.
std::string misplaced_option_error(std::string_view first);

// A program's --help: its usage lines, its options (those of `forms`), where its manual is.
std::string help_text(std::string_view usage_lines, unsigned forms, std::string_view program);

// The bash completion of zel2rgb, zelflat and zeldark.
std::string bash_completion();

// The status of a command line that cannot be used, in every form that takes options: 1 means a
// frame failed there.
inline constexpr int status_usage = 2;

}  // namespace zel
