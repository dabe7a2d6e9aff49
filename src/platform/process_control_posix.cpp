#include "platform/process_control.h"

#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <sys/event.h>

#include <thread>
#endif

namespace bexlor::platform {

namespace {

std::atomic<std::atomic<bool>*> stop_flag{nullptr};

extern "C" void on_stop_signal(int) {
    if (std::atomic<bool>* flag = stop_flag.load()) flag->store(true);
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

long current_process_id() { return static_cast<long>(::getpid()); }

void install_stop_request_handler(std::atomic<bool>& flag) {
    stop_flag.store(&flag);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

long parent_process_id() { return static_cast<long>(::getppid()); }

void stop_when_parent_ends(long parent, std::atomic<bool>& flag) {
#if defined(__linux__)
    // The signal comes when the thread that started us ends; the check after it catches a
    // parent that was gone before the call (we have been handed to another reaper then).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#elif defined(__APPLE__)
    const int queue = ::kqueue();
    struct kevent watch {};
    EV_SET(&watch, static_cast<uintptr_t>(parent), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (queue >= 0 && ::kevent(queue, &watch, 1, nullptr, 0, nullptr) == 0) {
        std::thread([queue, &flag] {
            struct kevent fired {};
            while (::kevent(queue, nullptr, 0, &fired, 1, nullptr) < 0) {
            }
            flag.store(true);
        }).detach();
    } else {
        flag.store(true);  // the parent is already gone (ESRCH)
    }
#endif
    if (::getppid() != static_cast<pid_t>(parent)) flag.store(true);
}

}  // namespace bexlor::platform
