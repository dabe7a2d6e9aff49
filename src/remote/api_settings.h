// Whether the automation API is on and its port, kept in the data root between starts.
#pragma once

#include <filesystem>

namespace bexlor::remote {

inline constexpr const char* API_SETTINGS_FILE = "automation_api.json";
inline constexpr int DEFAULT_API_PORT = 47631;

struct ApiSettings {
    bool enabled = false;  // off unless the user turns it on
    int port = DEFAULT_API_PORT;
};

/// The saved settings; the defaults when the file is missing or damaged.
ApiSettings load_api_settings(const std::filesystem::path& data_root);
/// Throws std::filesystem::filesystem_error when the file cannot be written.
void save_api_settings(const std::filesystem::path& data_root, const ApiSettings& settings);

}  // namespace bexlor::remote
