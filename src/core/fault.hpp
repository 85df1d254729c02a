// Fault injection for the tests: a build with ZEL_FAULT_INJECTION makes chosen steps fail, named
// by the environment, e.g. ZEL_FAULT=write:3 fails the third write of the output, and
// ZEL_FAULT=watch_overflow:2,stop_writing:1 (up to max_armed_faults, separated by commas) both
// the second lost event and the first write. Without the option every check is the constant false
// and compiles away.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <new>
#include <optional>
#include <string_view>

namespace zel {

// Every step a test can make fail, with its name in ZEL_FAULT: adding one is a line here, its
// check at the step and its row in the fault table.
#define ZEL_FAULT_POINTS(X)                                                                        \
    X(create_temp)  /* creating the temporary output file */                                       \
    X(write)        /* one write of the output's bytes to the file: ENOSPC */                      \
    X(short_write)  /* one write that takes half its bytes, then ENOSPC */                         \
    X(terminate)    /* SIGTERM arrives during one write, as from a script's timeout; Windows:      \
                       the console is closed as the output is committed */                         \
    X(stop_writing) /* the run stops itself (SIGSTOP) during one write, for a test to signal */    \
    X(stop_creating_temp) /* it stops right after creating the temporary, before registering */    \
    X(stop_cleaning)      /* a sweep stops with a stale temporary open, before its lock */         \
    X(hold_making_temp) /* the temporary, created, is registered only once a removal has begun */  \
    X(stop_reading_gains) /* it stops after reading the gain file, before checking it is unchanged \
                           */                                                                      \
    X(stop_reading_gains_in_one_tick) /* the same stop, and the file's times are then taken as     \
                                         unchanged, as a rewrite within one tick of a coarse       \
                                         clock leaves them: only the bytes can tell */             \
    X(gains_seen_changing) /* one read of the gain file is taken as changed by a rewrite */        \
    X(read_frame)          /* one read of the frame file: EIO, as from a failing disk */           \
    X(flush)               /* flushing the output stream */                                        \
    X(sync)                /* fsync of the output file */                                          \
    X(close)               /* closing the output file */                                           \
    X(rename)              /* renaming the temporary file over the output */                       \
    X(sharing_violation) /* Windows: one replace finds the output held open by another process */  \
    X(sync_directory)    /* fsync of the output's directory after the rename */                    \
    X(frame)             /* allocation: the raw frame */                                           \
    X(gains)             /* allocation: the gain file's bytes, then the gains */                   \
    X(plane)      /* allocation: the image plane (render_rgb_rows; the converter takes none) */    \
    X(work_block) /* allocation: the tiles' scratch */                                             \
    X(rows)       /* allocation: the 8-bit output rows */                                          \
    X(worker)     /* allocation: the state of a thread as it starts (a pool's, a batch's) */       \
    X(watch_overflow) /* a watched folder's event is lost as when the kernel's queue overflows */  \
    X(watch_limit)    /* watching a folder finds the system's inotify watches used up */           \
    X(lease_refused)  /* no lease on a watched frame, as on a network file system */               \
    X(lease_closing)  /* a lease refused as while a writer whose close was told lets go */         \
    X(stop_reading_frame) /* a watch stops after reading a frame, before its lease is looked at */ \
    X(held_after_close)   /* one read of a watched frame finds it still open for writing, as a     \
                             closing writer holds it a moment after its close is told */           \
    X(stop_looked_at)     /* a watch stops right after looking at a name whose writer may still be \
                             at it, before the next */                                             \
    X(stop_settling)      /* it stops as a frame no lease guards settles, before it looks again */ \
    X(hold_offered)       /* a frame queued, the watch waits until a worker has converted it, as a \
                             main loop slower than a conversion would */                           \
    X(delay_commit)       /* the output's rename waits 1.5 s, as behind a slow sync */             \
    X(png_write_struct)   /* png_create_write_struct returns null */                               \
    X(png_info_struct)    /* png_create_info_struct returns null */                                \
    X(png_memory)         /* one allocation libpng makes for itself, structures included */        \
    X(stop_committing)    /* zelflat stops with its gain file in place, before the preview's */    \
    X(printing)           /* allocation: a batch printer's round of lines (its progress text) */

enum class fault_point {
#define ZEL_FAULT_ENUMERATOR(name) name,
    ZEL_FAULT_POINTS(ZEL_FAULT_ENUMERATOR)
#undef ZEL_FAULT_ENUMERATOR
};

#if defined(ZEL_FAULT_INJECTION)
// True on the occurrence of `point` that ZEL_FAULT names (its first when no count is given;
// POINT:N+ is true from the N-th on).
bool fault_at(fault_point point);

// One point of a ZEL_FAULT setting.
struct fault_plan {
    fault_point point{};
    unsigned long occurrence = 1;
    bool and_later = false;
    bool operator==(const fault_plan&) const = default;
};

inline constexpr std::size_t max_armed_faults = 4;

struct fault_plans {
    std::array<fault_plan, max_armed_faults> plans{};
    std::size_t count = 0;
};

// The points of a setting, "POINT[:N[+]]" separated by commas; nullopt for one misspelt (an
// unknown point, a count of 0 or not a number, an empty entry, more than max_armed_faults), which
// would let a fault test pass without injecting anything: the run aborts on it.
std::optional<fault_plans> parse_fault_setting(std::string_view setting);

// For tests inside one process: from now on the given occurrence of `point` fails instead.
void arm_fault(fault_point point, unsigned long occurrence);
#else
constexpr bool fault_at(fault_point) {
    return false;
}
#endif

// A step where a test build can stop the run, for the test to change files or send signals
// before it lets the run go on (SIGCONT).
inline void stop_point([[maybe_unused]] fault_point point) {
#if defined(SIGSTOP)
    if (fault_at(point)) std::raise(SIGSTOP);
#endif
}

// An allocation of the conversion that a test can make fail like a real one.
inline void allocation_point(fault_point point) {
    if (fault_at(point)) throw std::bad_alloc();
}

}  // namespace zel
