// The application version from VERSION.txt in the resource root.
#pragma once

#include <filesystem>
#include <string>

namespace bexlor::app {

/// Three dot-separated numbers; "0.0.0" when VERSION.txt is missing.
/// Throws std::runtime_error when the file holds anything else.
std::string get_app_version();

/// The same rules for a given file.
std::string read_app_version(const std::filesystem::path& version_file);

}  // namespace bexlor::app
