#include "platform/windows_instance.h"

#include "platform/unique_fd.h"

#include "platform/private_files.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bexlor::app {

namespace fs = std::filesystem;

// Closing the descriptor releases the lock; the file stays for the next start.
struct ApplicationMutex::Held {
    platform::UniqueFd fd;
};

ApplicationMutex::ApplicationMutex(fs::path fallback_dir, std::string name)
    : fallback_dir_(std::move(fallback_dir)), name_(std::move(name)) {}

ApplicationMutex::~ApplicationMutex() { close(); }

namespace {

/// The runtime directory counts only as the base-directory rules define it: the user's own,
/// closed to everyone else; otherwise another user could hold or swap the lock.
bool private_runtime_directory(const char* path) {
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

fs::path instance_lock_path(const std::string& name, const fs::path& fallback_dir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (private_runtime_directory(runtime)) {
        return fs::path(runtime) / (name + ".lock");
    }
    // Never a shared directory such as /tmp, where another user could create the file first.
    platform::create_private_directories(fallback_dir);
    return fallback_dir / (name + ".lock");
}

bool ApplicationMutex::acquire() {
    if (held_) {
        return true;
    }
    const fs::path path = instance_lock_path(name_, fallback_dir_);
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not create the Bexlor application lock " + path.string());
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) {
            return false;
        }
        throw std::system_error(code, std::generic_category(),
                                "Could not lock the Bexlor application lock " + path.string());
    }
    held_ = std::make_unique<Held>(Held{std::move(fd)});
    return true;
}

void ApplicationMutex::close() { held_.reset(); }

}  // namespace bexlor::app
