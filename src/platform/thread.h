// Background threads with a chosen stack size and name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace bexlor::platform {

/// Starts a detached thread that runs `body` on a stack of `stack_size` bytes. The name is
/// shortened to what the system keeps. Throws std::system_error when no thread can be made.
void start_detached_thread(const std::string& name, std::size_t stack_size, std::function<void()> body);

/// The calling thread's name as the system keeps it, or "unknown".
std::string current_thread_name();

}  // namespace bexlor::platform
