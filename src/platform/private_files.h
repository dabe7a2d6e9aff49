// Data that only its user may read: directories and files of the data root are kept from other
// users of the machine (POSIX modes; on Windows the user's profile folder already does this).
#pragma once

#include <filesystem>

namespace bexlor::platform {

/// Creates `dir` with its missing parents; each new one only its owner may enter (0700).
/// Throws std::filesystem::filesystem_error, also when `dir` exists but is no directory.
void create_private_directories(const std::filesystem::path& dir);

/// Takes every permission away from group and others on `path` (0700 for a directory, 0600 for a
/// file) when it has any. Symbolic links and missing paths are left alone. Throws
/// std::filesystem::filesystem_error when the mode cannot be changed.
void restrict_to_owner(const std::filesystem::path& path);

}  // namespace bexlor::platform
