// The two system steps of an atomic replace, one implementation per OS.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace bexlor::profiles::os {

/// Creates `path` (failing if it exists when `exclusive`, truncating otherwise), writes `data`,
/// forces it to disk and closes it.
std::error_code write_and_sync(const std::filesystem::path& path, std::string_view data, bool exclusive);

/// Renames `from` over `to` in one step and makes the rename durable where the OS allows.
std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bexlor::profiles::os
