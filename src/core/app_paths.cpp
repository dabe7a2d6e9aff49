#include "core/app_paths.h"

#include <stdexcept>

#include "core/data_root.h"
#include "platform/os_support.h"
#include "build_settings.h"

namespace bexlor::app {

namespace fs = std::filesystem;

bool is_frozen() { return build::PACKAGED; }

fs::path program_dir() { return fs::weakly_canonical(fs::absolute(os::executable_path())).parent_path(); }

// Every build keeps its resources beside the executable (the installer lays them out that way).
fs::path resource_dir() { return program_dir(); }

fs::path resource_path(const fs::path& relative) {
    // has_root_path also catches "\\x" and "C:x" on Windows, which is_absolute lets through.
    bool escapes = relative.has_root_path();
    for (const auto& part : relative) {
        if (part == "..") escapes = true;
    }
    if (escapes) throw std::invalid_argument("Resource path must be relative to the application.");
    return resource_dir() / relative;
}

fs::path user_data_dir() { return resolve_data_root(os::CURRENT); }
fs::path profiles_dir() { return user_data_dir() / "account_data"; }
fs::path logs_dir() { return user_data_dir() / "logs"; }
fs::path cache_dir() { return user_data_dir() / "cache"; }
fs::path temp_dir() { return user_data_dir() / "temp"; }
fs::path updates_dir() { return user_data_dir() / "updates"; }
fs::path databases_dir() { return user_data_dir(); }

void ensure_directories() {
    for (const auto& dir : {user_data_dir(), profiles_dir(), logs_dir(), cache_dir(), temp_dir(), updates_dir(),
                            databases_dir()}) {
        fs::create_directories(dir);
        // create_directories is content with an existing file; a directory is what is needed.
        if (!fs::is_directory(dir)) {
            throw fs::filesystem_error("cannot create directory", dir, std::make_error_code(std::errc::not_a_directory));
        }
    }
}

fs::path legacy_data_dir() { return program_dir() / "data"; }

MigrationReport migrate_legacy_data(Logger* logger) {
    return migrate_legacy_data(legacy_data_dir(), user_data_dir(), logger);
}

}  // namespace bexlor::app
