/*
 * Copies waiting bytes from one socket to another through a temporary buffer, never waiting for
 * input but waiting as long as needed for output. copy_through_buffer() reads a chunk and
 * send_fully() passes it on, sleeping in wait_writable() whenever the target is full.
 */
#include "platform/stream_copy_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "platform/socket_posix_os.h"

namespace bexlor::platform::stream_copy {

// Reads errno, so call it straight after the failed call.
void fail(const char* operation) {
    throw SocketError(std::string(operation) + ": " + posix_os::error_text(errno));
}

void set_nonblocking(int fd) {
    // Keeps the flags already set, since F_SETFL replaces them all.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

void wait_writable(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    // Has no time limit; a signal only restarts the wait.
    while (::poll(&pfd, 1, -1) < 0) {
        if (errno != EINTR) fail("poll");
    }
}

void send_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, posix_os::SEND_FLAGS);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(fd);
                continue;
            }
            fail("send");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// With 16,384-byte chunks and 40,000 bytes waiting, two full reads and a short one of 7,232 end in
// Drained; with `chunks` at 1 the first full read ends in MoreWaiting.
CopyResult copy_through_buffer(int from, int to, std::size_t max_bytes, int chunks) {
    auto buffer = std::make_unique_for_overwrite<char[]>(max_bytes);
    for (int chunk = 0; chunk < chunks;) {
        const ssize_t got = ::recv(from, buffer.get(), max_bytes, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return CopyResult::Drained;
            fail("recv");
        }
        if (got == 0) return CopyResult::Closed;
        send_fully(to, buffer.get(), static_cast<std::size_t>(got));
        // A short chunk took everything that had arrived; asking again would only say so.
        if (static_cast<std::size_t>(got) < max_bytes) return CopyResult::Drained;
        ++chunk;
    }
    return CopyResult::MoreWaiting;
}

}  // namespace bexlor::platform::stream_copy
