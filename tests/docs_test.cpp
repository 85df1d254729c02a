// The documents a user reads beside the programs: every link of the README and of docs/ leads
// somewhere, the README keeps its contents and the commands CI runs, the manual pages carry every
// message and status of the pages' tables, and everything that shows a version shows the project's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"
#include "zel_version.hpp"

namespace zel {
namespace {

std::string source_file(const std::string& name) {
    const std::vector<std::uint8_t> bytes =
        test::read_file(std::string{ZEL_SOURCE_DIR} + "/" + name);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// README.md and every page of docs/, as paths relative to the source tree.
std::vector<std::string> documents() {
    std::vector<std::string> names{"README.md"};
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string{ZEL_SOURCE_DIR} + "/docs")) {
        if (entry.path().extension() == ".md")
            names.push_back("docs/" + entry.path().filename().string());
    }
    std::sort(names.begin() + 1, names.end());
    return names;
}

// Indented lines are code (the recipes, the consoles); so are fenced blocks.
std::vector<std::string> prose_lines(const std::string& text) {
    std::vector<std::string> prose;
    bool fenced = false;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("```")) fenced = !fenced;
        if (fenced || line.starts_with("    ") || line.starts_with("\t")) continue;
        prose.push_back(line);
    }
    return prose;
}

// A heading's anchor as the renderers make it: lower case, spaces to hyphens, punctuation
// dropped (bytes beyond ASCII kept), and -1, -2 ... for a repeated one.
std::set<std::string> anchors_of(const std::string& text) {
    std::set<std::string> anchors;
    for (const std::string& line : prose_lines(text)) {
        const std::size_t level = line.find_first_not_of('#');
        if (level == 0 || level == std::string::npos || line[level] != ' ') continue;
        std::string anchor;
        for (const char c : line.substr(level + 1)) {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '-' || c == '_' || byte >= 0x80)
                anchor += static_cast<char>(std::tolower(byte));
            else if (c == ' ')
                anchor += '-';
        }
        std::string unique = anchor;
        for (int n = 1; anchors.contains(unique); ++n) unique = anchor + "-" + std::to_string(n);
        anchors.insert(unique);
    }
    return anchors;
}

// The targets of the inline links and pictures of a document's prose, code spans left out.
std::vector<std::string> link_targets(const std::string& text) {
    std::vector<std::string> targets;
    for (std::string line : prose_lines(text)) {
        for (std::size_t open; (open = line.find('`')) != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            line.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
        }
        for (std::size_t at = line.find("]("); at != std::string::npos;
             at = line.find("](", at + 2)) {
            const std::size_t end = line.find_first_of(") ", at + 2);
            targets.push_back(line.substr(at + 2, end == std::string::npos ? end : end - at - 2));
        }
    }
    return targets;
}

TEST(Documents, EveryRelativeLinkLeadsToAFileAndItsAnchorToAHeading) {
    const std::filesystem::path root{ZEL_SOURCE_DIR};
    std::size_t links = 0;
    for (const std::string& name : documents()) {
        const std::string text = source_file(name);
        for (const std::string& target : link_targets(text)) {
            if (target.starts_with("http://") || target.starts_with("https://") ||
                target.starts_with("mailto:"))
                continue;
            ++links;
            const std::size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const std::filesystem::path path =
                file.empty() ? root / name : (root / name).parent_path() / file;
            ASSERT_TRUE(std::filesystem::exists(path)) << name << ": " << target;
            if (hash == std::string::npos || path.extension() != ".md") continue;
            const std::string anchor = target.substr(hash + 1);
            const std::string linked = source_file(
                std::filesystem::relative(path.lexically_normal(), root).generic_string());
            EXPECT_TRUE(anchors_of(linked).contains(anchor))
                << name << ": " << target << " names no heading of " << path.filename();
        }
    }
    EXPECT_GE(links, 100U);  // the pages link to each other: a parser that finds none is broken
}

// A newcomer's page: its contents list every section, and its two commands are the ones CI runs.
TEST(Documents, ReadmeHasItsContentsAndTheCommandsCiRuns) {
    const std::string readme = source_file("README.md");
    const std::vector<std::string> lines = lines_of(readme);
    const auto contents = std::find(lines.begin(), lines.end(), "## Contents");
    ASSERT_NE(contents, lines.end()) << "no table of contents";
    std::string listed;
    for (auto line = contents + 1; line != lines.end() && !line->starts_with("#"); ++line)
        listed += *line + "\n";
    for (const std::string& line : lines) {
        if (!line.starts_with("## ") || line == "## Contents") continue;
        const std::string anchor = *anchors_of(line).begin();
        EXPECT_NE(listed.find("(#" + anchor + ")"), std::string::npos)
            << "the contents do not list " << line;
    }
    for (const char* command : {"make demo", "make test"}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with(std::string{"    "} + command + " ");
                                }))
            << "the README does not show " << command;
    }
    // CI runs the README's test command as it stands there.
    const std::vector<std::string> ci = lines_of(source_file(".ci/run"));
    EXPECT_NE(std::find(ci.begin(), ci.end(), "make test"), ci.end());
}

struct status_row {
    std::string status;
    std::vector<std::string> messages;  // the texts in backticks of the console column
};

// The first table whose header begins "| Status |" after the line `heading`.
std::vector<status_row> status_table(const std::string& page, const std::string& heading) {
    std::vector<status_row> rows;
    const std::vector<std::string> lines = lines_of(page);
    auto line = std::find(lines.begin(), lines.end(), heading);
    line = std::find_if(line, lines.end(),
                        [](const std::string& l) { return l.starts_with("| Status |"); });
    if (line == lines.end()) return rows;
    for (line += 2; line != lines.end() && line->starts_with("|"); ++line) {
        std::vector<std::string> cells;
        std::istringstream in(line->substr(1));
        for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
        status_row row{cells.at(0).substr(1, cells.at(0).size() - 2), {}};
        const std::string& console = cells.at(1);
        for (std::size_t open = console.find('`'); open != std::string::npos;) {
            const std::size_t close = console.find('`', open + 1);
            if (close == std::string::npos) break;
            row.messages.push_back(console.substr(open + 1, close - open - 1));
            open = console.find('`', close + 1);
        }
        rows.push_back(row);
    }
    return rows;
}

// What a reader sees of roff text: no font changes, quotes or macro names; lines joined.
std::string plain_text(const std::vector<std::string>& roff_lines) {
    std::string text;
    for (std::string line : roff_lines) {
        for (const char* escape : {"\\fB", "\\fI", "\\fR", "\\fP", "\\(lq", "\\(rq", "\\&"}) {
            for (std::size_t at; (at = line.find(escape)) != std::string::npos;)
                line.erase(at, std::string_view{escape}.size());
        }
        for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        if (line.starts_with(".")) {
            const std::size_t space = line.find(' ');
            line.erase(0, space == std::string::npos ? line.size() : space + 1);
            std::erase(line, '"');
        }
        text += line + " ";
    }
    return text;
}

// The entries of a page's EXIT STATUS section: each ".TP", then ".B STATUS", then its text.
std::vector<std::pair<std::string, std::string>> exit_statuses(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> entries;
    const std::vector<std::string> lines = lines_of(page);
    auto line = std::find(lines.begin(), lines.end(), ".SH EXIT STATUS");
    while (line != lines.end() && (line = std::find(line + 1, lines.end(), ".TP")) != lines.end()) {
        const auto next = std::find_if(line + 1, lines.end(), [](const std::string& l) {
            return l == ".TP" || l.starts_with(".SH") || l == ".PP";
        });
        if (line + 1 != next && (line + 1)->starts_with(".B ")) {
            entries.emplace_back(plain_text({*(line + 1)}), plain_text({line + 2, next}));
            entries.back().first.pop_back();  // the space that joined it
        }
        line = next - 1;
    }
    return entries;
}

TEST(Manual, EveryPageCarriesTheMessagesAndStatusesOfTheDocumentsTables) {
    struct page_case {
        const char* page;
        const char* document;
        const char* heading;  // of the section holding the table
    };
    for (const page_case& c :
         {page_case{"man/zel2rgb.1", "docs/single-run.md", "## Exit statuses"},
          page_case{"man/zel2rgb.1", "docs/batch-and-watch.md", "## Refusals before any frame"},
          page_case{"man/zelflat.1", "docs/calibration.md", "## Flat fields: zelflat"},
          page_case{"man/zeldark.1", "docs/calibration.md",
                    "## Dark frames and the master dark"}}) {
        const std::vector<status_row> rows = status_table(source_file(c.document), c.heading);
        const auto entries = exit_statuses(source_file(c.page));
        EXPECT_GE(rows.size(), 9U) << c.heading;
        EXPECT_GE(entries.size(), rows.size()) << c.page;
        for (const status_row& row : rows) {
            const auto has_row = [&](const auto& entry) {
                if (entry.first != row.status) return false;
                return std::all_of(row.messages.begin(), row.messages.end(), [&](const auto& text) {
                    return entry.second.find(text) != std::string::npos;
                });
            };
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), has_row))
                << c.page << " has no entry of status " << row.status << " for "
                << testing::PrintToString(row.messages);
        }
    }
}

// The version after each of the `markers` in `text`: up to the first character that cannot be
// part of one. (No std::regex: GCC 12 warns inside it under the sanitizers.)
std::vector<std::string> versions_in(const std::string& text,
                                     const std::vector<std::string>& markers) {
    std::vector<std::string> found;
    for (const std::string& marker : markers) {
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + 1)) {
            const std::size_t start = at + marker.size();
            if (start >= text.size() || !std::isdigit(static_cast<unsigned char>(text[start])))
                continue;
            std::size_t end = start;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '.'))
                ++end;
            if (text[end - 1] == '.') --end;  // a full stop ending the sentence
            found.push_back(text.substr(start, end - start));
        }
    }
    return found;
}

TEST(Version, BannersReadmeAndPagesShowTheProjectsVersion) {
    const std::string version = ZEL_VERSION_TEXT;
    const test::temp_dir dir;
    // The banner, then the licence's holder and name as LICENSE has them.
    const std::vector<std::string> licence = lines_of(source_file("LICENSE"));
    ASSERT_GE(licence.size(), 3U);
    ASSERT_TRUE(licence[0].ends_with(" License")) << licence[0];
    const std::string licence_lines =
        licence[2] + "\nLicense " + licence[0].substr(0, licence[0].size() - 8) +
        ": <https://opensource.org/licenses/MIT>.\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n";
    EXPECT_EQ(test::run_converter_binary({"--version"}, {dir.path(), "zel2rgb", false}).out,
              "KAV ZEL RAW to RGB conversion tool v" + version + "\n\n" + licence_lines);
    EXPECT_EQ(test::run_zelflat_binary({"--version"}, {dir.path(), "zelflat", false}).out,
              "KAV ZEL flat-field calibration tool v" + version + "\n\n" + licence_lines);
    EXPECT_EQ(test::run_binary(ZELDARK_BINARY, {"--version"}, {dir.path(), "zeldark", false}).out,
              "KAV ZEL dark-frame calibration tool v" + version + "\n\n" + licence_lines);

    struct document {
        std::string name;
        std::size_t at_least;  // mentions, so that a changed wording cannot pass unseen
    };
    std::vector<document> checked{{"README.md", 3},
                                  {"docs/development.md", 1},
                                  {"man/zel2rgb.1", 2},
                                  {"man/zelflat.1", 2},
                                  {"man/zeldark.1", 2}};
    for (const std::string& name : documents()) checked.push_back({name, 0});
    for (const document& d : checked) {
        const std::vector<std::string> found =
            versions_in(source_file(d.name), {"tool v", "Version ", "\"zel2rgb "});
        EXPECT_GE(found.size(), d.at_least) << d.name;
        for (const std::string& v : found) EXPECT_EQ(v, version) << d.name;
    }
}

}  // namespace
}  // namespace zel
