#include "platform/windows_instance.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace bexlor::app {

namespace fs = std::filesystem;

// Closing the descriptor releases the lock; the file stays for the next start.
struct ApplicationMutex::Held {
    platform::UniqueFd fd;
};

ApplicationMutex::ApplicationMutex(std::string name) : name_(std::move(name)) {}

ApplicationMutex::~ApplicationMutex() { close(); }

fs::path instance_lock_path(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, error)) {
        return fs::path(runtime) / (name + ".lock");
    }
    // The temporary directory is shared between users: the name carries the user id.
    return fs::temp_directory_path() / (name + "-" + std::to_string(::getuid()) + ".lock");
}

bool ApplicationMutex::acquire() {
    if (held_) {
        return true;
    }
    const fs::path path = instance_lock_path(name_);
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
