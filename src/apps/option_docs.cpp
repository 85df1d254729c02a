// Writes what the build makes from the option table: the bash completion, or a manual page's
// OPTIONS section.
//   zel_option_docs completion FILE
//   zel_option_docs manual zel2rgb|zelflat|zeldark FILE
#include <cstdio>
#include <string>
#include <string_view>

#include "apps/option_table.hpp"

namespace {

bool write_text(const char* path, const std::string& text) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view what = argc > 1 ? argv[1] : "";
    std::string text;
    if (what == "completion" && argc == 3) {
        text = zel::bash_completion();
    } else if (what == "manual" && argc == 4) {
        const std::string_view program = argv[2];
        const unsigned forms = program == "zelflat"   ? zel::form::zelflat
                               : program == "zeldark" ? zel::form::zeldark
                                                      : zel::form::batch | zel::form::watch;
        text = zel::manual_options(forms);
    } else {
        std::fputs("usage: zel_option_docs completion FILE | manual PROGRAM FILE\n", stderr);
        return 2;
    }
    if (write_text(argv[argc - 1], text)) return 0;
    std::fprintf(stderr, "zel_option_docs: cannot write %s\n", argv[argc - 1]);
    return 1;
}
