/*
 * Puts one handler on the signals that would end the process and lets it choose between two ways
 * out. A stop request may go to the callback held in the handover, after which the process goes
 * on; any other signal removes the temporaries, restores the default action and raises itself
 * again. Setting a callback installs the handlers first, so a request cannot be handed over before
 * something catches it.
 */
#include "io/stop_signals.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "io/stop_handover.hpp"
#include "io/temporaries.hpp"

namespace zel {

namespace {

// Signals that arrive from outside, and the faults (SIGSEGV and its kind) that come from the
// program itself.
constexpr int outside_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,   SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGPOLL, SIGPROF, SIGVTALRM,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// Initialised at compile time, so a handler cannot find it half constructed.
constinit stop_handover handover;

constexpr int stop_request_signals[] = {SIGINT, SIGTERM, SIGHUP};

bool is_stop_request(int signal) {
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

sigset_t stop_request_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_request_signals) sigaddset(&set, signal);
    return set;
}

// clock_gettime is async-signal-safe.
std::int64_t monotonic_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void on_ending_signal(int signal) {
    // The interrupted code may be about to look at errno, which the callback could overwrite.
    const int saved_errno = errno;
    if (is_stop_request(signal) && handover.take(signal, monotonic_ns())) {
        errno = saved_errno;
        return;
    }
    remove_all_temporaries();
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // delivered on return: the process ends as the signal would have ended it
}

void install_handler(int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    // A signal the caller ignores (nohup, a background job) stays ignored; one that has a handler
    // already (a sanitizer's) keeps it.
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    // After a stop request that the callback took, system calls that can be restarted resume
    // instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void handle_ending_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : outside_signals) install_handler(signal);
        for (const int signal : fault_signals) install_handler(signal);
        // SIGRTMIN and SIGRTMAX may be known only at run time, hence a loop and not a constant
        // array.
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) install_handler(signal);
    });
}

void stop_requests_to(void (*on_stop)(int signal)) {
    handle_ending_signals();
    handover.hand_to(on_stop);
}

void end_by_signal(int signal) {
    // With the callback gone first, a further stop request during the removal ends the process
    // instead of being taken.
    stop_requests_to(nullptr);
    remove_all_temporaries();
    std::signal(signal, SIG_DFL);
    // A signal blocked in this thread would stay pending after raise, and the call would return
    // with the process still running.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
}

stop_requests_to_other_threads::stop_requests_to_other_threads() {
    const sigset_t set = stop_request_set();
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return;
    // Bit i stands for stop_request_signals[i]: if only SIGTERM was blocked before, the mask is 2
    // and the destructor unblocks SIGINT and SIGHUP.
    for (unsigned i = 0; i < std::size(stop_request_signals); ++i) {
        if (sigismember(&before, stop_request_signals[i]) == 1) blocked_before_ |= 1U << i;
    }
}

stop_requests_to_other_threads::~stop_requests_to_other_threads() {
    sigset_t set;
    sigemptyset(&set);
    for (unsigned i = 0; i < std::size(stop_request_signals); ++i) {
        if ((blocked_before_ & 1U << i) == 0) sigaddset(&set, stop_request_signals[i]);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace zel
