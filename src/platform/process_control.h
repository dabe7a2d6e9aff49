// Facts about and control of the running process itself.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace bexlor::platform {

/// This process's ID.
long current_process_id();

/// Makes a stop request (SIGINT, SIGTERM) only set `flag`. The flag must outlive the process's
/// handling of signals, so pass one with static storage.
void install_stop_request_handler(std::atomic<bool>& flag);

/// The program's arguments after its name, in UTF-8. Windows reads them from the wide command
/// line, so paths outside the ANSI code page survive; elsewhere they are `argv` as given.
std::vector<std::string> program_arguments(int argc, char** argv);

/// Sets `flag` when the parent process ends, also by a crash or a kill, and at once when it
/// has already ended: `parent` is the process ID of the starter as the child first saw it.
/// Linux: the parent-death signal (SIGTERM, handled by install_stop_request_handler); macOS: a
/// thread watching the parent. Windows: nothing here, the starter puts the child in a job
/// object that ends it (ProcessOptions::end_with_parent).
void stop_when_parent_ends(long parent, std::atomic<bool>& flag);

/// The parent's process ID now.
long parent_process_id();

}  // namespace bexlor::platform
