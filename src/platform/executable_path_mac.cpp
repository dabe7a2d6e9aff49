/*
 * Asks dyld for the running program's path, first with a 1024-byte buffer and, if that is too
 * small, once more with the size dyld reported.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/os_support.h"
#include "platform/utf8_path.h"

namespace bexlor::app::os {

std::filesystem::path executable_path() {
    std::uint32_t size = 1024;
    std::vector<char> buffer(size);
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        // `size` now holds the length the path needs.
        buffer.resize(size);
        if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
            throw std::runtime_error("The executable path is not available.");
        }
    }
    // The buffer is usually longer than the path, so the text ends at the terminating NUL.
    return platform::path_from_utf8(buffer.data());
}

}  // namespace bexlor::app::os
