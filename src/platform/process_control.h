// Facts about and control of the running process itself.
#pragma once

#include <atomic>

namespace bexlor::platform {

/// This process's ID.
long current_process_id();

/// Makes a stop request (SIGINT, SIGTERM) only set `flag`. The flag must outlive the process's
/// handling of signals, so pass one with static storage.
void install_stop_request_handler(std::atomic<bool>& flag);

}  // namespace bexlor::platform
