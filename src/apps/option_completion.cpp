// The bash completion, written from the option table: the options of each form, and for each
// option's value what its value name says (FILE a raw file, PNG a picture, DIR a folder) or its
// choices.
#include <string>

#include "apps/option_table.hpp"

namespace zel {

namespace {

struct form_words {
    command_form which;
    const char* key;  // what the script's case matches: the converter's form word or the program
};

// The script sets `form` to the converter's first argument or to the program's name, and these
// keys are compared with it, so they must be spelled exactly alike.
constexpr form_words forms[] = {{command_form::batch, "--batch"},
                                {command_form::watch, "--watch"},
                                {command_form::zelflat, "zelflat"},
                                {command_form::zeldark, "zeldark"}};

// A row named "flat" with short name 'f' would give "--flat -f"; without a short name, only
// "--flat".
std::string words_of(const option_row& row) {
    std::string text = "--" + std::string{row.name};
    if (row.short_name != '\0') text += std::string{" -"} + row.short_name;
    return text;
}

// The shell's action for a value, "" for one with nothing to offer.
std::string value_action(const option_row& row) {
    // The row must have a value name: a std::string cannot be made from a null pointer.
    // bash_completion skips rows without one before it calls this.
    const std::string value = row.value;
    if (value == "FILE") return "_zel_files raw";
    if (value == "PNG") return "_zel_files png";
    if (value == "DIR") return "_zel_folders";
    if (row.choices == nullptr) return "";
    // The choices stand between single quotes in the script, so they must not hold one themselves.
    return "COMPREPLY=($(compgen -W '" + std::string{row.choices} + "' -- \"$cur\"))";
}

// The pattern for the script's `case $form/$prev in`. The key is repeated for each alternative, as
// in "--batch/--flat|--batch/-f", since `|` separates whole patterns.
std::string patterns_of(const option_row& row, const char* key) {
    std::string text = std::string{key} + "/--" + row.name;
    if (row.short_name != '\0') text += std::string{"|"} + key + "/-" + row.short_name;
    return text;
}

}  // namespace

// Joins fixed script text and generated case arms in order: the head ends inside the case on form
// and previous word, the first loop fills that case, and the second fills the one that lists a
// form's options. The fixed pieces open and close these cases, so moving a piece breaks the
// script's syntax.
std::string bash_completion() {
    std::string script =
        R"(# bash completion of zel2rgb, zelflat and zeldark, written from their option table.
_zel_files()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -X "!*.$1" -- "$cur") $(compgen -d -- "$cur"))
}

_zel_folders()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
}

_zel_complete()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= program=${1##*/} form
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--flat=g" comes as "--flat" "=" "g" where '=' breaks words, as it does by default.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi
    program=${program%.exe}
    case $program in
    zel2rgb)
        if ((COMP_CWORD == 1)); then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--batch --watch -h --help --version' -- "$cur"))
            else
                _zel_files raw
            fi
            return 0
        fi
        form=${COMP_WORDS[1]}
        # A single run reads its first argument alone.
        [[ $form == --batch || $form == --watch ]] || return 0
        ;;
    zelflat | zeldark) form=$program ;;
    *) return 0 ;;
    esac
    case $form/$prev in
)";
    for (const form_words& f : forms) {
        for (const option_row& row : options_of(f.which)) {
            // An option that takes no value gets no arm, so the word after it is completed as an
            // option or a file.
            if (row.value == nullptr) continue;
            script += "    " + patterns_of(row, f.key) + ")\n";
            // With no action the arm still returns, so nothing is offered for the value instead of
            // falling through to the file names.
            if (const std::string action = value_action(row); !action.empty())
                script += "        " + action + "\n";
            script += "        return 0\n        ;;\n";
        }
    }
    script +=
        "    esac\n    if [[ $cur == -* ]]; then\n        local words\n        case $form in\n";
    for (const form_words& f : forms) {
        std::string words;
        for (const option_row& row : options_of(f.which)) {
            if (!words.empty()) words += ' ';
            words += words_of(row);
        }
        // The final " --" offers the bare `--` beside the form's own options.
        script += "        " + std::string{f.key} + ") words='" + words + " --' ;;\n";
    }
    // Reached when the previous word is not an option awaiting a value: a dash brings the option
    // words, anything else folders for --watch and raw files for the other forms.
    script += R"(        esac
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return 0
    fi
    if [[ $form == --watch ]]; then
        _zel_folders
    else
        _zel_files raw
    fi
    return 0
}
complete -F _zel_complete zel2rgb zelflat zeldark
)";
    return script;
}

}  // namespace zel
