// Replacing a file so that a crash at any moment leaves either the old or the new content.
#pragma once

#include <filesystem>
#include <string_view>

namespace bexlor::platform {

/// Who may read the file: as the umask allows, or only its owner (secrets, sealed or not): mode
/// 0600, on Windows a protected access list that admits the owner alone.
enum class FileAccess { Shared, OwnerOnly };

/// Writes `data` to a new, exclusively created `<stem>_<random>.tmp` beside `target`, forces it
/// to disk and renames it over `target`. Creates missing parent directories. On failure the
/// temporary file is removed, `target` is unchanged, and std::filesystem::filesystem_error is thrown.
void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             FileAccess access = FileAccess::Shared);

/// The same through the fixed temporary path `temp` (same directory), truncating a leftover.
void replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                             const std::filesystem::path& temp, FileAccess access = FileAccess::Shared);

/// Like replace_file_atomically(target, data, access), but an existing `target` stays as it is:
/// returns false then. Two processes creating the same file at once: one wins whole, the other
/// finds its content whole.
bool create_file_atomically(const std::filesystem::path& target, std::string_view data,
                            FileAccess access = FileAccess::Shared);
/// Renames `from` to `to` in one step unless `to` exists. True when renamed, false when `to`
/// exists (nothing changes); throws std::filesystem::filesystem_error for other failures.
bool rename_if_absent(const std::filesystem::path& from, const std::filesystem::path& to);

/// True for names that replace_file_atomically(target, data) gives its temporary files.
bool is_temporary_name_for(const std::filesystem::path& target, const std::filesystem::path& candidate);

}  // namespace bexlor::platform
