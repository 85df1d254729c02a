// Windows: a console's Ctrl-C, Ctrl-Break or closing removes the temporaries first; Ctrl-C and
// Ctrl-Break are the stop requests a caller may take over, as SIGINT.
#include "io/stop_signals.hpp"

#include <windows.h>

#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>

#include "io/stop_handover.hpp"
#include "io/temporaries.hpp"

namespace zel {

namespace {

constinit stop_handover handover;

// Returning FALSE passes the event on to the default handler, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        const std::int64_t now_ns = std::int64_t(GetTickCount64()) * 1'000'000;
        if (handover.take(SIGINT, now_ns)) return TRUE;
    }
    remove_all_temporaries();
    return FALSE;
}

}  // namespace

void handle_ending_signals() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

void stop_requests_to(void (*on_stop)(int signal)) {
    handle_ending_signals();
    handover.hand_to(on_stop);
}

#if defined(ZEL_FAULT_INJECTION)
void console_event_for_tests(unsigned long event) {
    handle_ending_signals();
    std::thread([event] {
        if (!on_console_event(event)) ExitProcess(STATUS_CONTROL_C_EXIT);
    }).join();
}
#endif

stop_requests_to_other_threads::stop_requests_to_other_threads() = default;
stop_requests_to_other_threads::~stop_requests_to_other_threads() = default;

// A console event has no default action to end the process with: the caller returns its status.
void end_by_signal(int) {
    stop_requests_to(nullptr);
    remove_all_temporaries();
}

}  // namespace zel
