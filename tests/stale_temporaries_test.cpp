// What killed runs leave: temporaries no live run holds, which the next batch into their folder
// removes, and nothing else.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "core/flat_field.hpp"
#include "io/output_file.hpp"
#include "io/stale_temporaries.hpp"
#include "reliability_support.hpp"
#include "watch_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

// A temporary held by another process's run, as seen here: through an open file description of
// its own, locked on POSIX systems, open without sharing but for reading and deletion on Windows.
class held_file {
  public:
    explicit held_file(const fs::path& path) {
#if defined(_WIN32)
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
#else
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &whole), 0);
#endif
    }
    ~held_file() {
        release();
    }
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;

    void release() {
#if defined(_WIN32)
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

  private:
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

const std::vector<std::uint8_t> some_bytes = {'p', 'a', 'r', 't'};

TEST(StaleTemporaries, OnlyTheProgramsOwnUnheldRegularFilesGo) {
    const test::temp_dir dir;
    // One of this process's own, being written: a batch sweeps beside its own workers.
    output_file own(test::utf8_of(dir / "own_rgb.png"), ending_signals::left_alone);
    ASSERT_TRUE(own.is_open());
    const std::vector<std::string> own_temporary = test::list_dir(dir.path());
    ASSERT_EQ(own_temporary.size(), 1U);
    // Not the pattern: too short, too long, a character mkstemp never puts, another prefix.
    const std::vector<std::string> unlike = {".zel2rgb-AbC12",   ".zel2rgb-AbC1234",
                                             ".zel2rgb-AbC_12",  "zel2rgb-AbC123",
                                             "x.zel2rgb-AbC123", ".zel2rgb-AbC123.png"};
    for (const std::string& name : unlike) test::write_file(dir / name, some_bytes);
    test::write_file(dir / ".zel2rgb-AbC123", some_bytes);  // stale
    test::write_file(dir / ".zel2rgb-Held42", some_bytes);
    held_file held(dir / ".zel2rgb-Held42");
    fs::create_directory(dir / ".zel2rgb-Dir001");
    std::vector<std::string> kept = unlike;
    kept.insert(kept.end(), {".zel2rgb-Dir001", ".zel2rgb-Held42", own_temporary[0]});
#if !defined(_WIN32)
    // A link named like one, to a file named like none: neither goes, nor is the file touched.
    test::write_file(dir / "frame_rgb.png", some_bytes);
    fs::create_symlink("frame_rgb.png", dir / ".zel2rgb-Link01");
    kept.insert(kept.end(), {".zel2rgb-Link01", "frame_rgb.png"});
#endif
    std::sort(kept.begin(), kept.end());

    EXPECT_EQ(remove_stale_temporaries(test::utf8_of(dir.path())), 1U);
    EXPECT_EQ(test::list_dir(dir.path()), kept);
    for (const std::string& name : kept) {
        if (name != own_temporary[0] && !fs::is_directory(dir / name)) {
            EXPECT_EQ(test::read_file(dir / name), some_bytes) << name;
        }
    }
    EXPECT_EQ(own.commit(), 0);
    EXPECT_TRUE(fs::exists(dir / "own_rgb.png"));

    // The hold, not the name, kept it.
    held.release();
    EXPECT_EQ(remove_stale_temporaries(test::utf8_of(dir.path()) + "/"), 1U);
    EXPECT_FALSE(fs::exists(dir / ".zel2rgb-Held42"));
    EXPECT_EQ(remove_stale_temporaries(test::utf8_of(dir / "missing")), 0U);
}

// Batches and single runs into folders that killed runs left temporaries in: the name of an
// output_file's temporary, unheld, is what such a run leaves (the kill itself is in the fault
// build's tests). Outputs and console bytes are as without the temporaries.
class SweptFolders : public test::converter_fixture, public ::testing::Test {
  protected:
    SweptFolders() {
        put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
        for (const char* folder : {"a", "b", "pics"}) {
            fs::create_directory(dir / folder);
            test::write_file(dir / folder / ".zel2rgb-Dead01", some_bytes);
        }
        test::write_file(dir / "a/f1.raw", test::random_frame(1));
        test::write_file(dir / "b/f2.raw", test::random_frame(2));
    }

    // The PNG of frame `n`, as a single run writes it.
    std::vector<std::uint8_t> single_run_png(std::uint32_t n) const {
        return test::single_run_png(n, UNITY_GAIN);
    }

    bool left(const std::string& folder) const {
        return fs::exists(dir / folder / ".zel2rgb-Dead01");
    }
};

TEST_F(SweptFolders, ABatchEmptiesEveryFolderItWritesPicturesIn) {
    const test::run_result r = run({"--batch", "--jobs", "2", "a/f1.raw", "b/f2.raw"});
    EXPECT_EQ(r.out, test::banner + "a/f1.raw -> a/f1_rgb.png : Done!\n" +
                         "b/f2.raw -> b/f2_rgb.png : Done!\n" +
                         "2 frames: 2 converted, 0 failed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(left("a"));
    EXPECT_FALSE(left("b"));
    EXPECT_TRUE(left("pics"));
    EXPECT_EQ(test::list_dir(dir / "a"), (std::vector<std::string>{"f1.raw", "f1_rgb.png"}));
    EXPECT_EQ(test::read_file(dir / "a/f1_rgb.png"), single_run_png(1));
    EXPECT_EQ(test::read_file(dir / "b/f2_rgb.png"), single_run_png(2));
}

TEST_F(SweptFolders, UnderOutOnlyThePicturesFolder) {
    const test::run_result r = run({"--batch", "--out", "pics", "a/f1.raw", "b/f2.raw"});
    EXPECT_EQ(r.out, test::banner + "a/f1.raw -> pics/f1_rgb.png : Done!\n" +
                         "b/f2.raw -> pics/f2_rgb.png : Done!\n" +
                         "2 frames: 2 converted, 0 failed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(left("a"));  // the frames' folders are only read
    EXPECT_TRUE(left("b"));
    EXPECT_EQ(test::list_dir(dir / "pics"), (std::vector<std::string>{"f1_rgb.png", "f2_rgb.png"}));
}

TEST_F(SweptFolders, NotWhereNoPictureIsWritten) {
    // A frame that fails before its output is made does not count for its folder.
    const test::run_result r = run({"--batch", "b/missing.raw"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(left("b"));
    // Nor does a single run: a script of them would read the folder once a frame.
    const test::run_result single = run({"a/f1.raw"});
    EXPECT_EQ(single.out, test::banner + "a/f1.raw -> a/f1_rgb.png : Done!");
    EXPECT_TRUE(left("a"));
}

}  // namespace
}  // namespace zel
