// A real full file system: a small tmpfs, filled by converting into it until it has no room.
#include <gtest/gtest.h>

#if defined(_WIN32)
TEST(FullDisk, EveryRunThatFindsNoRoomFailsCleanly) {
    GTEST_SKIP() << "a small tmpfs in a private mount namespace is Linux's; the fault table's "
                    "flush and sync rows fail the output the same way";
}
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/flat_field.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

// Mounted in a mount namespace of this test process alone, so that a test that dies leaves no
// mount behind on the machine.
class tmpfs_mount {
  public:
    // Empty `problem()` when mounted.
    tmpfs_mount(const test::fs::path& where, std::size_t bytes) : where_(where) {
        if (::geteuid() != 0) {
            problem_ = "needs root to mount a tmpfs";
        } else if (::unshare(CLONE_NEWNS) != 0 ||
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem_ = std::string{"no private mount namespace here: "} + std::strerror(errno);
        } else if (const std::string size = "size=" + std::to_string(bytes);
                   ::mount("tmpfs", where.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            problem_ = std::string{"cannot mount a tmpfs here: "} + std::strerror(errno);
        }
    }
    ~tmpfs_mount() {
        if (problem_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
    }
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;
    const std::string& problem() const { return problem_; }

  private:
    test::fs::path where_;
    std::string problem_;
};

std::uintmax_t free_bytes(const test::fs::path& where) {
    struct statvfs fs {};
    ::statvfs(where.c_str(), &fs);
    return std::uintmax_t{fs.f_bavail} * fs.f_frsize;
}

class FullDisk : public test::converter_fixture, public ::testing::Test {};

TEST_F(FullDisk, EveryRunThatFindsNoRoomFailsCleanly) {
    // The size of this frame's PNG decides how many fit.
    test::write_file(dir / "probe.raw", test::frame_of_size(raw_frame_bytes));
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    ASSERT_EQ(run({"probe.raw"}).status, 0);
    const std::vector<std::uint8_t> picture = test::read_file(dir / "probe_rgb.png");

    test::fs::create_directory(dir / "disk");
    const tmpfs_mount disk{dir / "disk", raw_frame_bytes + picture.size() * 5 / 2};
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    test::write_file(dir / "disk/frame.raw", test::frame_of_size(raw_frame_bytes));

    // Hard links add inputs without taking room; each conversion adds one output.
    int converted = 0;
    std::string name;
    for (int k = 1; k <= 10; ++k) {
        name = "disk/frame" + std::to_string(k);
        test::fs::create_hard_link(dir / "disk/frame.raw", dir / (name + ".raw"));
        const test::file_snapshot before = test::snapshot(dir / "disk");
        const test::run_result r = run({name + ".raw"});
        if (r.status != 0) {
            EXPECT_EQ(r.out, test::banner + "Error writing " + name +
                                 "_rgb.png: No space left on device\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(test::changes_between(before, test::snapshot(dir / "disk")), "");
            break;
        }
        EXPECT_EQ(r.out, test::banner + name + ".raw -> " + name + "_rgb.png : Done!");
        EXPECT_EQ(test::read_file(dir / (name + "_rgb.png")), picture) << name;
        ++converted;
    }
    EXPECT_EQ(converted, 2) << "outputs that fitted";

    // Full now: replacing an earlier output fails too, and keeps it; nothing takes the room.
    const test::file_snapshot before = test::snapshot(dir / "disk");
    const std::uintmax_t room = free_bytes(dir / "disk");
    for (const std::string& input : std::vector<std::string>{"disk/frame1", "disk/frame2", name}) {
        const test::run_result r = run({input + ".raw"});
        EXPECT_EQ(r.out,
                  test::banner + "Error writing " + input + "_rgb.png: No space left on device\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir / "disk")), "");
    EXPECT_EQ(free_bytes(dir / "disk"), room);

    // Room again: the same run succeeds.
    test::fs::remove(dir / "disk/frame1_rgb.png");
    EXPECT_EQ(run({name + ".raw"}).status, 0);
    EXPECT_EQ(test::read_file(dir / (name + "_rgb.png")), picture);
}

// A TIFF is made whole in memory and written through the PNG's temporary: a full disk fails it
// alike, leaving the earlier picture and no temporary.
TEST_F(FullDisk, ATiffThatFindsNoRoomLeavesNothingBehind) {
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    test::fs::create_directory(dir / "disk");
    // Room for the frame and one 8-bit TIFF (921,600 bytes of pixels), not two.
    const tmpfs_mount disk{dir / "disk", raw_frame_bytes + 3 * raw_frame_bytes * 3 / 2};
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    test::write_file(dir / "disk/frame.raw", test::frame_of_size(raw_frame_bytes));
    test::fs::create_hard_link(dir / "disk/frame.raw", dir / "disk/again.raw");
    const std::vector<std::string> batch = {"--batch", "--format", "tiff", "disk/frame.raw"};
    test::run_result r = run(batch);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::uint8_t> picture = test::read_file(dir / "disk/frame_rgb.tif");

    const test::file_snapshot before = test::snapshot(dir / "disk");
    r = run({"--batch", "--format", "tiff", "disk/again.raw"});
    EXPECT_EQ(r.out, test::banner +
                         "Error writing disk/again_rgb.tif: No space left on device\n"
                         "1 frame: 0 converted, 1 failed\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir / "disk")), "");
    EXPECT_EQ(test::read_file(dir / "disk/frame_rgb.tif"), picture);
}

// Fills what room is left below `where` with one file.
void fill(const test::fs::path& file) {
    std::FILE* stream = std::fopen(file.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    const std::vector<std::uint8_t> block(4096, 1);
    while (std::fwrite(block.data(), 1, block.size(), stream) == block.size()) {
    }
    std::fclose(stream);
}

// zelflat writes two files: the gain file finding no room must not cost the earlier preview, and
// the preview finding none must not leave new gains without their picture; the message gives the
// write's own reason.
TEST_F(FullDisk, ZelflatKeepsTheEarlierGainFileAndPreview) {
    const std::string flat_banner = "KAV ZEL flat-field calibration tool v0.3b\n\n";
    const std::vector<std::uint8_t> old_preview{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'o'};
    test::write_file(dir / "flat.raw", test::frame_of_size(raw_frame_bytes));
    test::write_file(dir / "p.png", old_preview);
    test::write_file(dir / "g.raw", test::gain_file_of_size(0x1234, flat_field_bytes));
    test::fs::create_directory(dir / "disk");
    const tmpfs_mount disk{dir / "disk", std::size_t{1} << 20U};
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    const auto zelflat = [&](const std::vector<std::string>& args) {
        return test::run_zelflat_binary(args, {dir.path(), "zelflat"});
    };

    test::file_snapshot before = test::snapshot(dir.path());
    test::run_result r = zelflat({"--preview", "p.png", "disk/g.raw", "flat.raw"});
    EXPECT_EQ(r.out, flat_banner + "Error writing disk/g.raw: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "");

    test::write_file(dir / "disk/p.png", old_preview);
    fill(dir / "disk/filler");
    before = test::snapshot(dir.path());
    r = zelflat({"--preview", "disk/p.png", "g.raw", "flat.raw"});
    EXPECT_EQ(r.out, flat_banner + "Error writing disk/p.png: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "");

    // Room again: both are written.
    test::fs::remove(dir / "disk/filler");
    r = zelflat({"--preview", "disk/p.png", "g.raw", "flat.raw"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(test::read_file(dir / "disk/p.png"), old_preview);
}

}  // namespace
}  // namespace zel
#endif
