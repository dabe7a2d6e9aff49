#include "platform/private_files.h"

#include <system_error>

namespace bexlor::platform {

namespace fs = std::filesystem;

// Directories under the user's profile inherit an ACL that gives the user alone access.
void create_private_directories(const fs::path& dir) {
    fs::create_directories(dir);
    if (!fs::is_directory(dir)) {
        throw fs::filesystem_error("cannot create directory", dir, std::make_error_code(std::errc::not_a_directory));
    }
}

void restrict_to_owner(const fs::path&) {}

}  // namespace bexlor::platform
