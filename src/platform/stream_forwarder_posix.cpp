// The forwarder for POSIX systems without splice(): bytes pass through a buffer that exists
// only while a call runs.
#include "platform/socket.h"
#include "platform/socket_posix_os.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace bexlor::platform {

namespace {

// Chunks taken from one side per wake-up before the other side gets its turn: a busy
// download does not wait for a readiness poll between chunks, and the upload still flows.
constexpr int CHUNKS_PER_WAKEUP = 16;

[[noreturn]] void fail(const char* operation, int error = errno) {
    throw SocketError(std::string(operation) + ": " + posix_os::error_text(error));
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

/// Blocks until `fd` can take more bytes (it may be non-blocking: the other direction's doing).
/// A peer that has gone wakes it too; the next send reports that.
void wait_writable(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0) {
        if (errno != EINTR) fail("poll");
    }
}

/// Sends every byte, blocking as needed.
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

}  // namespace

// Nothing is kept between calls; the reading socket is made non-blocking on the first one,
// so chunks that are already waiting are taken without another poll.
struct StreamForwarder::State {};

StreamForwarder::StreamForwarder() = default;
StreamForwarder::~StreamForwarder() = default;

bool StreamForwarder::forward(Socket& from, Socket& to, std::size_t max_bytes) {
    if (!state_) {
        set_nonblocking(fd_of(from));
        state_ = std::make_unique<State>();
    }
    // Taken per call, so an idle connection holds no buffer.
    auto buffer = std::make_unique_for_overwrite<char[]>(max_bytes);
    for (int chunk = 0; chunk < CHUNKS_PER_WAKEUP;) {
        const ssize_t got = ::recv(fd_of(from), buffer.get(), max_bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // all that was waiting is sent
            fail("recv");
        }
        if (got == 0) return false;
        send_fully(fd_of(to), buffer.get(), static_cast<std::size_t>(got));
        // A short chunk took everything that had arrived; asking again would only say so.
        if (static_cast<std::size_t>(got) < max_bytes) return true;
        ++chunk;
    }
    return true;
}

}  // namespace bexlor::platform
