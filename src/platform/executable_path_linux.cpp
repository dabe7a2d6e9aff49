/*
 * Reads the link /proc/self/exe, which Linux points at the running program; a failed read throws
 * std::filesystem::filesystem_error.
 */
#include "platform/os_support.h"

namespace bexlor::app::os {

std::filesystem::path executable_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace bexlor::app::os
