// The few socket calls that differ between Linux and the other POSIX systems (macOS).
// Linux keeps its one-call forms; elsewhere the same effect takes a call or two more.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

// Tests build the portable forms on Linux too, so that they run here.
#if defined(__linux__) && !defined(BEXLOR_PORTABLE_POSIX_SOCKETS)
#define BEXLOR_LINUX_SOCKETS 1
#else
#define BEXLOR_LINUX_SOCKETS 0
#endif

namespace bexlor::platform::posix_os {

// GNU strerror_r returns the text (maybe not in the buffer); the XSI one returns a code.
inline std::string strerror_result(const char* text, const char*) { return text; }
inline std::string strerror_result(int rc, const char* buffer) {
    return rc == 0 ? std::string(buffer) : "error " + std::to_string(rc);
}
inline std::string error_text(int error) {
    char buffer[256] = {};
    return strerror_result(::strerror_r(error, buffer, sizeof buffer), buffer);
}

/// Flags for every send(): a peer that has gone must give EPIPE, not SIGPIPE.
#if BEXLOR_LINUX_SOCKETS
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
inline constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

/// Marks a new descriptor close-on-exec and, where the system has it, SIGPIPE-free.
/// Closes it and returns -1 (errno kept) when that fails.
inline int prepare_descriptor(int raw) {
    if (raw < 0) return raw;
    UniqueFd fd(raw);
    int ok = ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    if (ok == 0) ok = ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return ok == 0 ? fd.release() : -1;
}

/// socket(), close-on-exec, SIGPIPE-free and, when asked, non-blocking.
inline int open_socket(int family, int type, int protocol, bool nonblocking = false) {
#if BEXLOR_LINUX_SOCKETS
    return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
#else
    // Not atomic: a process started by another thread in between could inherit it.
    UniqueFd fd(prepare_descriptor(::socket(family, type, protocol)));
    if (fd.get() >= 0 && nonblocking && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return -1;
    return fd.release();
#endif
}

/// accept(), giving a close-on-exec, SIGPIPE-free socket, non-blocking when asked, and the
/// peer's address when `address` is given.
inline int accept_socket(int listener, bool nonblocking = false, sockaddr* address = nullptr,
                         socklen_t* length = nullptr) {
#if BEXLOR_LINUX_SOCKETS
    return ::accept4(listener, address, length, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
#else
    // BSD sockets inherit O_NONBLOCK from the listener, Linux ones do not: it is set as asked.
    UniqueFd fd(prepare_descriptor(::accept(listener, address, length)));
    if (fd.get() >= 0 && ::fcntl(fd.get(), F_SETFL, nonblocking ? O_NONBLOCK : 0) != 0) return -1;
    return fd.release();
#endif
}

/// Whether an accepted socket takes TCP_NODELAY from its listener, saving a call per connection.
inline constexpr bool ACCEPT_INHERITS_NODELAY = BEXLOR_LINUX_SOCKETS;

/// Stops `listener` listening and, where the system can, wakes a thread waiting on it.
inline void stop_listening(int listener) noexcept {
#if BEXLOR_LINUX_SOCKETS
    // On Linux shutting down a listener stops it listening and wakes every waiter.
    ::shutdown(listener, SHUT_RDWR);
#else
    // Elsewhere shutdown() refuses a socket that is not connected. Putting a fresh socket in
    // the listener's place closes the listening one while the descriptor number stays taken,
    // so a waiting thread cannot end up on someone else's file; its accept() then fails.
    const UniqueFd spare(::socket(AF_INET, SOCK_STREAM, 0));
    if (spare.get() < 0) return;
    if (::dup2(spare.get(), listener) >= 0) ::fcntl(listener, F_SETFD, FD_CLOEXEC);  // dup2 clears it
#endif
}

/// The highest soft limit on open descriptors to try when the hard limit is refused:
/// macOS takes no more than OPEN_MAX there, even with an unlimited hard limit.
inline rlim_t open_file_fallback(rlim_t hard) {
#if defined(__APPLE__)
    return hard < static_cast<rlim_t>(OPEN_MAX) ? hard : static_cast<rlim_t>(OPEN_MAX);
#else
    return hard;
#endif
}

}  // namespace bexlor::platform::posix_os
