#include "core/app_paths.h"

#include <stdexcept>

#include "core/data_root.h"
#include "platform/os_support.h"
#include "build_settings.h"
#include "platform/private_files.h"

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

namespace {

/// `dir` and the entries directly in it. Best effort: a data root that cannot be changed (a
/// read-only disk) still opens, and its saves report the problem where it matters.
void restrict_with_entries(const fs::path& dir) {
    const auto restrict = [](const fs::path& path) {
        try {
            platform::restrict_to_owner(path);
        } catch (const fs::filesystem_error&) {
        }
    };
    restrict(dir);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) restrict(it->path());
}

}  // namespace

void ensure_directories() {
    for (const auto& dir : {user_data_dir(), profiles_dir(), logs_dir(), cache_dir(), temp_dir(), updates_dir(),
                            databases_dir()}) {
        platform::create_private_directories(dir);
    }
    // Data roots of earlier versions were made with the default modes. The root alone already
    // keeps others out; the lists, the logs and the account folders are tightened as well, in case the
    // root is ever opened up again. The browsers' own data inside are left as they are.
    restrict_with_entries(user_data_dir());
    restrict_with_entries(logs_dir());
    std::error_code ec;
    for (fs::directory_iterator it(profiles_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) restrict_with_entries(it->path());
    }
}

fs::path legacy_data_dir() { return program_dir() / "data"; }

MigrationReport migrate_legacy_data(Logger* logger) {
    return migrate_legacy_data(legacy_data_dir(), user_data_dir(), logger);
}

}  // namespace bexlor::app
