#include "platform/atomic_file_os.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bexlor::platform::os {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// fsync on macOS stops at the drive's cache; only F_FULLFSYNC reaches the medium.
int flush_to_disk(int fd) {
#if defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

}  // namespace

std::error_code write_and_sync(const std::filesystem::path& path, std::string_view data, bool exclusive,
                               bool owner_only, bool durable) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, owner_only ? 0600 : 0666));
    // A leftover temporary file keeps its old mode; a secret must not stay readable.
    if (fd.get() >= 0 && owner_only && ::fchmod(fd.get(), 0600) != 0) return last_error();
    if (fd.get() < 0) return last_error();
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (durable && flush_to_disk(fd.get()) != 0) return last_error();
    if (fd.close() != 0) return last_error();
    return {};
}

namespace {

// Without this a rename or link may be lost on power failure.
void sync_folder_of(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to, bool durable) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    if (durable) sync_folder_of(to);
    return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A hard link fails when the name is taken, so nothing is ever replaced; the link and the
    // unlink each leave the content whole under at least one name.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) return last_error();
        sync_folder_of(to);
        return {};
    }
    if (errno == EEXIST) return last_error();
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return last_error();
    // A file system without hard links: only this program renames here, so a check will do.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
        return std::make_error_code(std::errc::file_exists);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    sync_folder_of(to);
    return {};
}

}  // namespace bexlor::platform::os
