// A POSIX file descriptor closed on every path out. Closing keeps errno, so an error path can
// report the failure that made it leave.
#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

namespace bexlor::platform {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { discard(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            discard();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    /// Closes now and reports the result (a delayed write error shows up here).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    void discard() noexcept {
        if (fd_ < 0) return;
        const int error = errno;
        ::close(fd_);
        errno = error;
    }

    int fd_;
};

}  // namespace bexlor::platform
