/*
 * Walks up to the nearest existing directory and creates the missing ones downward, and strips
 * group and other bits from existing paths, with errno turned into exceptions.
 */
#include "platform/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace bexlor::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

void create_private_directories(const fs::path& dir) {
    struct stat info {};
    if (dir.empty() || ::stat(dir.c_str(), &info) == 0) {
        if (!dir.empty() && !S_ISDIR(info.st_mode)) {
            throw fs::filesystem_error("cannot create directory", dir, std::make_error_code(std::errc::not_a_directory));
        }
        return;
    }
    // The recursion makes parents first and ends at the first path that exists; the comparison
    // with the parent stops it at a root.
    if (dir.has_relative_path() && dir.parent_path() != dir) create_private_directories(dir.parent_path());
    // EEXIST passes because another process may have created the directory since the stat.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create directory", dir);
}

void restrict_to_owner(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail("cannot read the permissions", path);
    }
    if (S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0) return;
    // For example 0755 becomes 0700 and 0644 becomes 0600.
    if (::chmod(path.c_str(), info.st_mode & 07700) != 0) fail("cannot restrict the permissions", path);
}

}  // namespace bexlor::platform
