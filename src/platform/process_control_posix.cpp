#include "platform/process_control.h"

#include <signal.h>
#include <unistd.h>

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

}  // namespace bexlor::platform
