// The two system steps of an atomic replace, one implementation per OS.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace bexlor::platform::os {

/// Creates `path` (failing if it exists when `exclusive`, truncating otherwise), writes `data`,
/// forces it to disk unless not `durable`, and closes it.
std::error_code write_and_sync(const std::filesystem::path& path, std::string_view data, bool exclusive,
                               bool owner_only, bool durable = true);

/// Renames `from` over `to` in one step and, when `durable`, makes the rename durable where the
/// OS allows.
std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to, bool durable = true);

/// Renames `from` to `to` in one step unless `to` exists (std::errc::file_exists then).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bexlor::platform::os
