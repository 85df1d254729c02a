// Every step of a run that can fail, made to fail by the fault-injection build: the run must say
// so, end with status 1, leave no file behind and keep an earlier output as it was.
#include <gtest/gtest.h>

#include <csignal>

#include "convert/conversion.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

enum class picture {
    random,   // compresses badly: the output takes many writes, the first ones inside libpng
    uniform,  // fits the stream's buffer: its only write happens in the final flush
};

struct fault_case {
    const char* label;
    const char* fault;  // ZEL_FAULT
    std::string out;    // console after the banner
    picture frame = picture::random;
    bool gain_file = true;
};

const std::string no_space = "Error writing frame_rgb.png: No space left on device\n";
const std::string io_error = "Error writing frame_rgb.png: Input/output error\n";
const std::string out_of_memory = "ERROR out of memory\n";
const std::string no_gains = "bin/zel_flat.raw flatfield not found";

const fault_case fault_cases[] = {
    {"CreateTemporary", "create_temp", "Error opening frame_rgb.png for output"},
    {"FirstWrite", "write", no_space},
    {"LaterWrite", "write:3", no_space},
    {"ShortWrite", "short_write", no_space},
    {"LaterShortWrite", "short_write:2", no_space},
    {"WriteInTheFinalFlush", "write", no_space, picture::uniform},
    {"ShortWriteInTheFinalFlush", "short_write", no_space, picture::uniform},
    {"Flush", "flush", no_space},
    {"Sync", "sync", io_error},
    {"Close", "close", io_error},
    {"Rename", "rename", "Error writing frame_rgb.png: Permission denied\n"},
    {"FrameAllocation", "frame", out_of_memory},
    {"GainFileBytesAllocation", "gains", out_of_memory},
    {"GainsAllocation", "gains:2", out_of_memory},
    {"UnityGainsAllocation", "gains:2", no_gains + out_of_memory, picture::random, false},
    // The converter's pipelined path takes no image plane and no row table; the tiles' scratch
    // and the output rows are its blocks.
    {"WorkBlockAllocation", "work_block", out_of_memory},
    {"OutputRowsAllocation", "rows", out_of_memory},
    {"PngWriteStruct", "png_write_struct", "An internal error #1 occured."},
    {"PngInfoStruct", "png_info_struct", "An internal error #2 occured."},
    {"PngWriteStructMemory", "png_memory:1", "An internal error #1 occured."},
    {"PngInfoStructMemory", "png_memory:2", "An internal error #2 occured."},
    {"PngFirstWorkingMemory", "png_memory:3", out_of_memory},
    {"PngCompressorMemory", "png_memory:5", out_of_memory},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.label;
}

class Fault : public test::converter_fixture, public ::testing::TestWithParam<fault_case> {};

TEST_P(Fault, EndsTheRunWithAMessageAndLeavesEveryFileAsItWas) {
    const fault_case& c = GetParam();
    const std::vector<std::uint8_t> frame = c.frame == picture::random
                                                ? test::frame_of_size(raw_frame_bytes)
                                                : std::vector<std::uint8_t>(raw_frame_bytes, 77);
    if (c.frame == picture::uniform) {
        ASSERT_LT(convert_in_memory(frame, std::nullopt).bytes.size(), std::size_t{BUFSIZ})
            << "the uniform picture no longer fits the stream's buffer";
    }
    test::write_file(dir / "frame.raw", frame);
    if (c.gain_file) put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    const test::scoped_environment fault{"ZEL_FAULT", c.fault};

    // Once with no earlier output, once with one that must survive byte for byte.
    for (const bool earlier_output : {false, true}) {
        if (earlier_output) test::write_file(dir / "frame_rgb.png", {'e', 'a', 'r', 'l', 'y'});
        const test::file_snapshot before = test::snapshot(dir.path());
        const test::run_result r = run({"frame.raw"});
        EXPECT_EQ(r.out, test::banner + c.out) << c.fault;
        EXPECT_EQ(r.status, 1) << c.fault;
        EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "")
            << c.fault << (earlier_output ? " with an earlier output" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, Fault, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

class Terminated : public test::converter_fixture, public ::testing::Test {};

TEST_F(Terminated, ARunEndedBySigtermWhileWritingLeavesEveryFileAsItWas) {
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    test::write_file(dir / "frame_rgb.png", {'e', 'a', 'r', 'l', 'y'});
    const test::scoped_environment fault{"ZEL_FAULT", "terminate:2"};
    const test::file_snapshot before = test::snapshot(dir.path());
    // What stdout still buffered dies with the process: the status and the files tell.
    EXPECT_EQ(run({"frame.raw"}).status, 128 + SIGTERM);
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "");
}

// The in-memory conversion that the fuzzer and the benchmarks use reports the same faults as
// values, and frees what it took (the sanitizer build checks that).
TEST(InMemoryFault, IsReportedAsAFailureAndReleasesEverything) {
    struct memory_case {
        fault_point point;
        unsigned long occurrence;
        conversion_failure failure;
    };
    const memory_case cases[] = {
        {fault_point::gains, 1, conversion_failure::out_of_memory},
        {fault_point::work_block, 1, conversion_failure::out_of_memory},
        {fault_point::rows, 1, conversion_failure::out_of_memory},
        {fault_point::png_write_struct, 1, conversion_failure::png_write_struct},
        {fault_point::png_info_struct, 1, conversion_failure::png_info_struct},
        {fault_point::png_memory, 3, conversion_failure::out_of_memory},
    };
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    for (const memory_case& c : cases) {
        arm_fault(c.point, c.occurrence);
        const conversion_result result = convert_in_memory(frame, std::nullopt);
        EXPECT_EQ(result.failure, c.failure) << static_cast<int>(c.point);
        EXPECT_TRUE(result.bytes.empty()) << static_cast<int>(c.point);
    }
    arm_fault(fault_point::plane, 0);  // occurrence 0 never comes
    EXPECT_EQ(convert_in_memory(frame, std::nullopt).failure, conversion_failure::none);
}

}  // namespace
}  // namespace zel
