/*
 * Implements the write and rename steps with POSIX calls. write_and_sync has to finish before
 * replace is called, because the rename must only expose data that already reached the disk.
 * Errors travel as errno values in the generic category, which callers can compare with std::errc.
 */
#include "profiles/atomic_file_os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bexlor::profiles::os {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    /// Closes now and reports the result (a delayed write error shows up here).
    int close() {
        const int rc = ::close(fd_);
        // Cleared even when close fails, so the destructor does not close a number that another
        // thread may have been given since.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code write_and_sync(const std::filesystem::path& path, std::string_view data, bool exclusive) {
    // With O_EXCL an existing file makes open fail with EEXIST, which the caller's retry loop
    // recognises as a collision.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0) return last_error();
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), next, left);
        if (written < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return last_error();
        }
        // write may accept fewer bytes than asked; the loop continues with the rest.
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0) return last_error();
    if (fd.close() != 0) return last_error();
    return {};
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    // Without this the rename itself may be lost on power failure.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the rename has already happened and the new content is in
    // place.
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace bexlor::profiles::os
