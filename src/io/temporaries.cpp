#include "io/temporaries.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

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
// fault inside the making, on the remover's own thread, must not hang the process.
std::atomic<bool> removal_started{false};
std::atomic<int> temps_being_made{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
constexpr long removal_patience = 10'000'000;  // loads, a few milliseconds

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
    const int slot = registry.slots.take(name);
    // A removal that stopped waiting for this making may have walked past the slot: the caller
    // removes the file.
    if (slot >= 0 && removal_started) {
        registry.slots.release(slot);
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
    for (long wait = 0; temps_being_made.load() != 0 && wait < removal_patience; ++wait) {
    }
    registry.slots.remove_all(unlink_name);
}

}  // namespace zel
