// The slots of the registry of temporaries, which a signal handler walks to remove the names,
// and the registry's removal racing the making of a temporary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.hpp"
#include "io/temporaries.hpp"
#include "io/temporary_slots.hpp"
#include "support.hpp"

namespace zel {
namespace {

std::vector<std::string> removed;

void record_removal(const char* name) {
    removed.emplace_back(name);
}

TEST(TemporarySlots, GrowOneAtATimePastWhatWasSetAsideUpToTheLimit) {
    temporary_slots slots(3);
    EXPECT_EQ(slots.room(), 0U);
    ASSERT_TRUE(slots.reserve(2));
    EXPECT_EQ(slots.room(), 2U);
    EXPECT_EQ(slots.take("a"), 0);
    EXPECT_EQ(slots.take("b"), 1);
    EXPECT_EQ(slots.take("c"), 2);
    EXPECT_EQ(slots.room(), 3U);
    errno = 0;
    EXPECT_EQ(slots.take("d"), -1);
    EXPECT_EQ(errno, EMFILE);
    // A slot given back is taken again; a reservation below the room changes nothing.
    slots.release(1);
    EXPECT_EQ(slots.take("e"), 1);
    EXPECT_TRUE(slots.reserve(1));
    errno = 0;
    EXPECT_FALSE(slots.reserve(4));
    EXPECT_EQ(errno, EMFILE);

    removed.clear();
    slots.remove_all(record_removal);
    EXPECT_EQ(removed, (std::vector<std::string>{"a", "e", "c"}));
}

TEST(TemporarySlots, ANameTooLongForThePathLimitIsRefusedNotCut) {
    temporary_slots slots(2);
    const std::string longest(PATH_MAX - 1, 'x');
    EXPECT_EQ(slots.take(longest.c_str()), 0);
    errno = 0;
    EXPECT_EQ(slots.take(std::string(PATH_MAX, 'x').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    removed.clear();
    slots.remove_all(record_removal);
    EXPECT_EQ(removed, std::vector<std::string>{longest});
}

// A signal handler on one thread removes a name while, on others, its owner finishes with it and
// a new temporary is registered. Were the slot taken again, its name would be rewritten under
// the removal, which could unlink half of one name and half of another.
temporary_slots* racing_slots = nullptr;
int owners_slot = -1;
int newcomers_slot = -1;
std::string name_after_the_race;

void remove_while_the_slot_is_reused(const char* name) {
    if (removed.empty()) {
        racing_slots->release(owners_slot);
        newcomers_slot = racing_slots->take("out/.zel2rgb-BBBBBB-a-longer-name");
        name_after_the_race = name;
    }
    removed.emplace_back(name);
}

TEST(TemporarySlots, ASlotWhoseRemovalHasBegunIsNeverTakenAgain) {
    temporary_slots slots(4);
    ASSERT_TRUE(slots.reserve(1));
    racing_slots = &slots;
    owners_slot = slots.take("out/.zel2rgb-AAAAAA");
    ASSERT_EQ(owners_slot, 0);
    removed.clear();
    slots.remove_all(remove_while_the_slot_is_reused);
    EXPECT_EQ(name_after_the_race, "out/.zel2rgb-AAAAAA");
    EXPECT_GE(newcomers_slot, 0);
    EXPECT_NE(newcomers_slot, owners_slot);
    // The newcomer came after the walk began; the walk meets it too.
    EXPECT_EQ(removed, (std::vector<std::string>{"out/.zel2rgb-AAAAAA",
                                                 "out/.zel2rgb-BBBBBB-a-longer-name"}));
    // A walk interrupted by another (a signal during the first removal) removes the same names.
    removed.clear();
    slots.remove_all(record_removal);
    EXPECT_EQ(removed.size(), 2U);
    EXPECT_EQ(removed.front(), "out/.zel2rgb-AAAAAA");
}

// The removal of every temporary is for good, so each case runs in a child process of its own;
// the child's status says what it found.
enum removal_finding : int {
    as_expected = 0,
    made_after_removal = 1,
    file_left = 2,
    not_refused = 3
};

TEST(TemporariesRemoval, NoneIsMadeOnceItHasBegun) {
    EXPECT_EXIT(
        {
            remove_all_temporaries();
            bool made = false;
            errno = 0;
            const int slot = make_temporary([&made]() -> const char* {
                made = true;
                return nullptr;
            });
            std::_Exit(made                           ? made_after_removal
                       : slot != -1 || errno != EINTR ? not_refused
                                                      : as_expected);
        },
        ::testing::ExitedWithCode(as_expected), "");
}

#if defined(ZEL_FAULT_INJECTION)
// A batch's worker has created its temporary and not yet registered it when a signal on another
// thread removes every temporary and ends the process: the removal must wait for the making, or
// the file is left behind. The test build holds the making until the removal has begun.
TEST(TemporariesFault, TheRemovalWaitsForOneBeingMadeAndRemovesItToo) {
    const test::temp_dir dir;
    const std::string name = (dir / ".zel2rgb-held").string();
    EXPECT_EXIT(
        {
            arm_fault(fault_point::hold_making_temp, 1);
            int slot = 0;
            std::thread maker([&] {
                slot = make_temporary([&]() -> const char* {
                    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                    if (fd < 0) return nullptr;
                    ::close(fd);
                    return name.c_str();
                });
            });
            while (!std::filesystem::exists(name)) std::this_thread::yield();
            remove_all_temporaries();  // as a signal's handler on this thread
            maker.join();
            // Left for the removal, not for this caller: nothing else removes it.
            std::_Exit(std::filesystem::exists(name) ? file_left
                       : slot != -1                  ? not_refused
                                                     : as_expected);
        },
        ::testing::ExitedWithCode(as_expected), "");
    EXPECT_FALSE(std::filesystem::exists(name));
}
#endif

}  // namespace
}  // namespace zel
