/*
 * Console events set the flag that install_stop_request_handler stored in a shared atomic pointer,
 * arguments come from the wide command line, and watching the parent is left to the starter's job
 * object.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/win_text.h"

#include "platform/process_control.h"

namespace bexlor::platform {

namespace {

std::atomic<std::atomic<bool>*> stop_flag{nullptr};

// Windows runs this on a thread of its own, so it touches only atomics.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (std::atomic<bool>* flag = stop_flag.load()) flag->store(true);
            // TRUE ends the handling here; otherwise the default handler would end the process on
            // Ctrl+C.
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

void install_stop_request_handler(std::atomic<bool>& flag) {
    // Stored before the handler is registered, so an event cannot find the pointer still null.
    stop_flag.store(&flag);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(win::to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

long parent_process_id() { return 0; }

void stop_when_parent_ends(long, std::atomic<bool>&) {}

}  // namespace bexlor::platform
