#include "io/temporaries.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "core/fault.hpp"
#include "io/temporary_slots.hpp"

namespace zel {

namespace {

// Constant-initialised and never destroyed: a signal during the process's exit still walks it,
// and nothing runs at start-up to prepare it.
union process_slots {
    constexpr process_slots() : slots(max_open_outputs) {}
    ~process_slots() {}
    temporary_slots slots;
};
constinit process_slots registry;

// Once the temporaries are being removed, no new one may be made: another thread could make one
// after the removal and before the process ends (a batch's worker starting its next frame as the
// main thread meets a closed console). The removal waits for those being made, for a while: a
// fault inside the making, on the remover's own thread, must not hang the process. The wait is
// timed rather than counted, so that a maker descheduled on a busy machine is still waited for.
std::atomic<bool> removal_started{false};
std::atomic<int> temps_being_made{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
constexpr std::int64_t removal_patience_ns = 500'000'000;

// clock_gettime is async-signal-safe.
std::int64_t monotonic_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void wait_for_makers() {
    const std::int64_t start = monotonic_ns();
    while (temps_being_made.load() != 0 && monotonic_ns() - start < removal_patience_ns) {
    }
}

// The test build can hold a making here, its file created and not yet registered, until a removal
// has begun on another thread: the race that the removal's wait is for, made certain.
void hold_for_removal() {
    if (!fault_at(fault_point::hold_making_temp)) return;
    for (int tick = 0; tick < 2000 && !removal_started; ++tick) {
        struct timespec millisecond {
            0, 1'000'000
        };
        ::nanosleep(&millisecond, nullptr);
    }
}

// Every signal held back while a temporary is made and registered, but the faults that the
// thread itself may raise (those cannot wait). Which of the others end the process is the stop
// signals' business; holding back the harmless ones too for a few microseconds costs nothing.
sigset_t held_while_making() {
    sigset_t set;
    sigfillset(&set);
    for (const int fault : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}) {
        sigdelset(&set, fault);
    }
    return set;
}

// The signals held and the making counted, whatever way the making ends.
class making {
  public:
    making() {
        const sigset_t held = held_while_making();
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
        ++temps_being_made;
    }
    ~making() {
        --temps_being_made;
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    making(const making&) = delete;
    making& operator=(const making&) = delete;

  private:
    sigset_t previous_;
};

void unlink_name(const char* name) {
    ::unlink(name);
}

}  // namespace

bool reserve_temporaries(std::size_t count) {
    return registry.slots.reserve(count);
}

int make_temporary(const std::function<const char*()>& make) {
    const making guard;
    if (removal_started) {
        errno = EINTR;
        return -1;
    }
    const char* const name = make();
    if (name == nullptr) return -1;
    hold_for_removal();
    const int slot = registry.slots.take(name);
    // A removal began while the file was made. It waits for this making to end and then removes
    // what the registry holds, so the slot stays taken: the file goes with the others even when
    // the process ends before the caller could remove it. Should the removal have stopped waiting
    // and walked past, the caller's own removal is the one that counts.
    if (slot >= 0 && removal_started) {
        errno = EINTR;
        return -1;
    }
    return slot;
}

void release_temporary(int slot) noexcept {
    registry.slots.release(slot);
}

void remove_all_temporaries() noexcept {
    removal_started = true;
    wait_for_makers();
    registry.slots.remove_all(unlink_name);
}

}  // namespace zel
