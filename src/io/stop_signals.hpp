// What a signal that ends the process does first, and the stop requests that a caller running
// several conversions takes over. POSIX systems and Windows each have their own implementation
// (stop_signals.cpp, stop_signals_windows.cpp).
#pragma once

namespace zel {

// The signals handled are those whose default action ends the process and that it does not
// ignore: SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
// SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL,
// SIGPWR, SIGSYS and the real-time signals (on Windows, the console's events). Their handlers are
// installed by the first call here, or before the first output file, and stay; by default each
// removes every registered temporary and ends the process with the same signal, as if unhandled.
void handle_ending_signals();

// For a caller that stops in its own way, such as one running several conversions: the first
// SIGINT, SIGTERM or SIGHUP calls `on_stop(signal)` instead (from the signal handler: it must be
// async-signal-safe, e.g. store to a std::atomic<bool> or volatile std::sig_atomic_t) and the
// process goes on. The same signal again within repeated_stop_window (stop_handover.hpp) is that
// same request; another one of them, or the same one later, removes every temporary and ends the
// process. nullptr restores the default. The other signals keep their default effect.
void stop_requests_to(void (*on_stop)(int signal));

// For such a caller once it has stopped: ends the process by `signal` with its default action, as
// a shell expects of a program that stopped for it. Returns only when the signal does not end the
// process.
void end_by_signal(int signal);

// While it lives, the calling thread leaves the stop requests to the process's other threads,
// which must be running and take them for as long as it lives. For a thread that may wait long
// in a write, on a console nobody reads: a runtime that defers a handler until the call it
// interrupted returns (ThreadSanitizer's does so for write) would hold both requests of a double
// Ctrl-C until then, and take them as one. No effect on Windows, whose console events come on a
// thread of their own.
class stop_requests_to_other_threads {
  public:
    stop_requests_to_other_threads();
    ~stop_requests_to_other_threads();
    stop_requests_to_other_threads(const stop_requests_to_other_threads&) = delete;
    stop_requests_to_other_threads& operator=(const stop_requests_to_other_threads&) = delete;

  private:
    unsigned blocked_before_ = 0;  // a bit for each stop request the thread blocked already
};

#if defined(_WIN32) && defined(ZEL_FAULT_INJECTION)
// The test build's console event (CTRL_CLOSE_EVENT and its kind), which wine cannot send to a
// program under test: the handler runs on a thread of its own, as the console runs it, and the
// process ends as the default handler would end it.
void console_event_for_tests(unsigned long event);
#endif

}  // namespace zel
