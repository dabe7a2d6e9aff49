// Where the program finds its resources and keeps everything it writes, and the
// one-time copy of legacy data from beside the program into the data root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bexlor::app {

class Logger;

inline constexpr const char* APP_NAME = "Bexlor";
inline constexpr const char* DATA_DIR_ENV = "BEXLOR_DATA_DIR";
inline constexpr const char* MIGRATION_NAME = "legacy-data-v1";

bool is_frozen();
std::filesystem::path program_dir();
std::filesystem::path resource_dir();
/// `<resource root>/<relative>`; throws std::invalid_argument for absolute paths or `..`.
std::filesystem::path resource_path(const std::filesystem::path& relative);

std::filesystem::path user_data_dir();
std::filesystem::path profiles_dir();
std::filesystem::path logs_dir();
std::filesystem::path cache_dir();
std::filesystem::path temp_dir();
std::filesystem::path updates_dir();
std::filesystem::path databases_dir();
/// Creates the data root and its directories, private to the user (0700 on POSIX), and takes
/// away what others may do with existing ones and with the files directly in them.
void ensure_directories();

std::filesystem::path legacy_data_dir();
std::filesystem::path migration_marker_path();

struct MigrationReport {
    std::string source;
    std::string destination;
    int copied = 0;
    int identical = 0;
    int conflicts = 0;
    std::vector<std::string> errors;
    bool already_completed = false;
    bool source_missing = false;
};

/// Copies the legacy data directory into the data root once. `logger` may be null: then
/// nothing is logged. Throws when the data root or the marker cannot be written.
MigrationReport migrate_legacy_data(Logger* logger);
/// The same run between two named directories; the marker goes under `destination`.
MigrationReport migrate_legacy_data(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    Logger* logger);

}  // namespace bexlor::app
