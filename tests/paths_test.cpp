#include <gtest/gtest.h>

#include <set>
#include <string>

#include "frame/paths.hpp"
#include "io/platform.hpp"

namespace zel {
namespace {

// Shared by several tables, and given means something different in them: a program's path, the
// executable's directory or an input file's path.
struct path_case {
    const char* given;
    const char* expected;
};

TEST(FlatFieldPath, SitsInTheProgramsDirectory) {
    // Whatever follows the last separator is replaced and the separator stays, so a program in the
    // root keeps its leading slash. Without a separator, or with an empty path, the bare file name
    // is left.
    const path_case cases[] = {
        {"C:\\tools\\conv.exe", "C:\\tools\\zel_flat.raw"},
        {"\\conv.exe", "\\zel_flat.raw"},
        {"conv", "zel_flat.raw"},
        {"./build/zel2rgb", "./build/zel_flat.raw"},
        {"/usr/local/bin/zel2rgb", "/usr/local/bin/zel_flat.raw"},
        {"C:/tools/conv.exe", "C:/tools/zel_flat.raw"},
        {"/zel2rgb", "/zel_flat.raw"},
        {"", "zel_flat.raw"},
    };
    for (const path_case& c : cases) EXPECT_EQ(flat_field_path_of(c.given), c.expected) << c.given;
}

TEST(FlatFieldPath, OfAProgramFoundThroughPathIsBesideTheExecutableFirst) {
    struct lookup_case {
        const char* program;
        std::set<std::string> present;
        std::string expected;
    };
    // Where none is found, a program found through PATH names where its gains belong: under the
    // prefix where a package installs them, in its own folder where a zip unpacks it (Windows).
    const std::string nowhere =
        installs_data_under_prefix() ? "/opt/share/zel2rgb/zel_flat.raw" : "/opt/zel/zel_flat.raw";
    const lookup_case cases[] = {
        {"zel2rgb", {"/opt/zel/zel_flat.raw", "zel_flat.raw"}, "/opt/zel/zel_flat.raw"},
        {"zel2rgb", {"zel_flat.raw"}, "zel_flat.raw"},
        // Nowhere, for a program found through PATH: where an installed program's gains belong.
        {"zel2rgb", {}, nowhere},
        // A path as typed keeps its own directory, whatever is beside the executable.
        {"./zel2rgb", {"/opt/zel/zel_flat.raw"}, "./zel_flat.raw"},
        {"bin/zel2rgb", {"/opt/zel/zel_flat.raw", "zel_flat.raw"}, "bin/zel_flat.raw"},
        // An installed program's gains under the prefix: after the executable's directory, before
        // the current one; a typed directory takes them too.
        {"zel2rgb",
         {"/opt/share/zel2rgb/zel_flat.raw", "zel_flat.raw"},
         "/opt/share/zel2rgb/zel_flat.raw"},
        {"zel2rgb",
         {"/opt/zel/zel_flat.raw", "/opt/share/zel2rgb/zel_flat.raw"},
         "/opt/zel/zel_flat.raw"},
        {"bin/zel2rgb",
         {"/opt/share/zel2rgb/zel_flat.raw", "zel_flat.raw"},
         "/opt/share/zel2rgb/zel_flat.raw"},
        {"bin/zel2rgb",
         {"bin/zel_flat.raw", "/opt/share/zel2rgb/zel_flat.raw"},
         "bin/zel_flat.raw"},
        // Nowhere, for a program typed with its directory: beside it.
        {"bin/zel2rgb", {"zel_flat.raw"}, "bin/zel_flat.raw"},
        {"zel2rgb", {"/opt/zel/share/zel2rgb/zel_flat.raw"}, nowhere},
    };
    for (const lookup_case& c : cases) {
        const auto names_nothing = [&](const std::string& path) {
            return !c.present.contains(path);
        };
        EXPECT_EQ(find_flat_field(c.program, "/opt/zel/", names_nothing), c.expected)
            << c.program << " with " << c.present.size() << " present";
    }
    // Where the system does not say, the current directory as before.
    EXPECT_EQ(find_flat_field("zel2rgb", "", [](const std::string&) { return false; }),
              "zel_flat.raw");
}

TEST(FlatFieldPath, InstalledOneIsBelowTheParentOfTheExecutablesDirectory) {
    const path_case cases[] = {
        {"/usr/bin/", "/usr/share/zel2rgb/zel_flat.raw"},
        {"/home/u/.local/bin/", "/home/u/.local/share/zel2rgb/zel_flat.raw"},
        {"/opt/zel//", "/opt/share/zel2rgb/zel_flat.raw"},
        {"/", "/share/zel2rgb/zel_flat.raw"},
        {"C:\\Program Files\\zel\\", "C:\\Program Files\\share\\zel2rgb\\zel_flat.raw"},
        {"C:\\", "C:\\share\\zel2rgb\\zel_flat.raw"},
    };
    for (const path_case& c : cases) {
        // Only the expected path exists here, so the search has to pass over the executable's own
        // directory. A share path built wrongly would count as missing, and the comparison would
        // fail.
        const auto names_nothing = [&](const std::string& path) { return path != c.expected; };
        EXPECT_EQ(find_flat_field("zel2rgb", c.given, names_nothing), c.expected) << c.given;
    }
}

TEST(BaseName, IsWhatFollowsTheLastSeparator) {
    // Whichever separator comes last decides, even when a path mixes both kinds. A path that ends
    // in one has an empty base name.
    const path_case cases[] = {
        {"C:\\in\\frame.raw", "frame.raw"},
        {"a/b\\c", "c"},
        {"a\\b/c", "c"},
        {"frame", "frame"},
        {"dir/", ""},
        {"\\", ""},
    };
    for (const path_case& c : cases) EXPECT_EQ(base_name_of(c.given), c.expected) << c.given;
}

TEST(OutputName, ReplacesTheFileNamesExtension) {
    const path_case cases[] = {
        {"C:\\in\\frame.raw", "C:\\in\\frame_rgb.png"},
        {"frame", "frame_rgb.png"},
        {"frame.tar.raw", "frame.tar_rgb.png"},
        {"frame.", "frame_rgb.png"},
        {"C:\\data.old\\frame", "C:\\data.old\\frame_rgb.png"},
        {"./frame", "./frame_rgb.png"},
        {"../in/frame.raw", "../in/frame_rgb.png"},
        {"data.old/frame", "data.old/frame_rgb.png"},
        {".hidden", "_rgb.png"},
        {"/abs/path/shot 1.raw", "/abs/path/shot 1_rgb.png"},
    };
    for (const path_case& c : cases) EXPECT_EQ(output_name_of(c.given), c.expected) << c.given;
    // Beside the frame, its directory part whole, whichever separator ends it.
    EXPECT_EQ(output_name_of("in/cam1\\f.raw"), "in/cam1\\f_rgb.png");
}

TEST(OutputName, PutsThePictureInTheOutputDirectoryWhenOneIsGiven) {
    struct directory_case {
        std::string input, directory, expected;
    };
    const directory_case cases[] = {
        {"frame.raw", "pics", "pics/frame_rgb.png"},
        {"in/frame.raw", "pics/", "pics/frame_rgb.png"},
        {"/capture/a.b/frame", "/tmp/out", "/tmp/out/frame_rgb.png"},
        {"frame.raw", "/", "/frame_rgb.png"},
        {"frame.raw", "", "frame_rgb.png"},
#if defined(_WIN32)
        {"C:\\in\\frame.raw", "D:\\out\\", "D:\\out\\frame_rgb.png"},
        {"in/cam1\\f.raw", "out", "out/f_rgb.png"},
#else
        // A backslash is a byte of the name: the frame's name is what follows the last '/'.
        {"in/cam1\\f.raw", "out", "out/cam1\\f_rgb.png"},
        {"cam1\\f.raw", "out/", "out/cam1\\f_rgb.png"},
        {"in/a.b\\c", "out", "out/a_rgb.png"},
        {"in\\", "out", "out/in\\_rgb.png"},
#endif
    };
    for (const directory_case& c : cases)
        EXPECT_EQ(output_name_of(c.input, c.directory), c.expected)
            << c.input << " " << c.directory;
}

TEST(OutputName, KeepsPathsOfAnyLength) {
    // The input is 300 + 1 + 250 + 4 = 555 characters long and the result 559, more than a fixed
    // buffer of 260 or 512 could hold.
    const std::string directory(300, 'd');
    EXPECT_EQ(output_name_of(directory + "/" + std::string(250, 'f') + ".raw"),
              directory + "/" + std::string(250, 'f') + "_rgb.png");
}

}  // namespace
}  // namespace zel
