// What the service must be able to write before it opens its database: the file, its -wal and
// -shm companions, and the folder where SQLite makes them.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace bexlor::account_service {

class DatabaseFilesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Throws DatabaseFilesError naming the first of them that this process cannot write, its owner
/// and mode, and how to fix it.
void check_database_files(const std::filesystem::path& db);

}  // namespace bexlor::account_service
