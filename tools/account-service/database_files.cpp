#include "database_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace bexlor::account_service {

namespace {

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// SQLite opens a file it may not write read-only, and the first write then fails without a name.
void check_writable(const std::filesystem::path& path, bool folder) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;  // missing: SQLite makes it in the folder
    if (::access(path.c_str(), folder ? (W_OK | X_OK) : W_OK) == 0) return;
    const std::string uid = std::to_string(::geteuid());
    throw DatabaseFilesError(std::string(folder ? "the database folder " : "the database file ") + path.string() +
                             " is read-only for this service (owner uid " + std::to_string(info.st_uid) + ", mode " +
                             mode_text(info.st_mode) + ", service uid " + uid + "). Fix: chown " + uid + " " +
                             path.string() + (folder ? " && chmod u+rwx " : " && chmod u+rw ") + path.string() +
                             " (the database and its -wal and -shm files must all be writable), then start the "
                             "service again.");
}

}  // namespace

void check_database_files(const std::filesystem::path& db) {
    const std::filesystem::path folder = db.has_parent_path() ? db.parent_path() : std::filesystem::path(".");
    check_writable(db, false);
    for (const char* companion : {"-wal", "-shm"}) {
        std::filesystem::path file = db;
        file += companion;
        check_writable(file, false);
    }
    // A missing companion is made in the folder at the first write.
    check_writable(folder, true);
}

}  // namespace bexlor::account_service
