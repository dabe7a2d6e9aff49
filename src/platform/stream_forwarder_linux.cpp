#include "platform/socket.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace bexlor::platform {

namespace {

// Chunks taken from one side per wake-up before the other side gets its turn: a busy
// download does not wait for a readiness poll between chunks, and the upload still flows.
constexpr int CHUNKS_PER_WAKEUP = 16;

[[noreturn]] void fail(const char* operation, int error = errno) {
    char buffer[256];
    throw SocketError(std::string(operation) + ": " + ::strerror_r(error, buffer, sizeof buffer));
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

void set_nonblocking(int fd) {
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) fail("ioctl");
}

/// Blocks until `fd` can take more bytes (it may be non-blocking: the other direction's doing).
void wait_writable(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0) {
        if (errno != EINTR) fail("poll");
    }
}

/// Sends every byte, blocking as needed.
void send_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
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

// Bytes go socket -> pipe -> socket with splice(), so they never enter user space. The pipe
// is made on the first transfer and is empty between calls. The reading socket is made
// non-blocking, so chunks that are already waiting are taken without another poll.
struct StreamForwarder::State {
    UniqueFd pipe_read;
    UniqueFd pipe_write;
    bool plain = false;  // splice() refused these sockets: copy through a buffer instead
};

StreamForwarder::StreamForwarder() = default;
StreamForwarder::~StreamForwarder() = default;

namespace {

bool copy_through_buffer(int from, int to, std::size_t max_bytes) {
    // Taken per call, so an idle connection holds no buffer.
    auto buffer = std::make_unique_for_overwrite<char[]>(max_bytes);
    for (int chunk = 0; chunk < CHUNKS_PER_WAKEUP; ++chunk) {
        const ssize_t got = ::recv(from, buffer.get(), max_bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            fail("recv");
        }
        if (got == 0) return false;
        send_fully(to, buffer.get(), static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < max_bytes) return true;
    }
    return true;
}

/// Empties the pipe into `to`, blocking as needed.
void drain_pipe(int pipe_read, int to, std::size_t pending) {
    while (pending > 0) {
        const ssize_t sent = ::splice(pipe_read, nullptr, to, nullptr, pending, SPLICE_F_MOVE);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(to);
                continue;
            }
            fail("splice");
        }
        pending -= static_cast<std::size_t>(sent);
    }
}

}  // namespace

bool StreamForwarder::forward(Socket& from, Socket& to, std::size_t max_bytes) {
    if (!state_) {
        auto state = std::make_unique<State>();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state->plain = true;
        } else {
            state->pipe_read = UniqueFd(fds[0]);
            state->pipe_write = UniqueFd(fds[1]);
        }
        set_nonblocking(fd_of(from));
        state_ = std::move(state);
    }
    if (state_->plain) return copy_through_buffer(fd_of(from), fd_of(to), max_bytes);

    for (int chunk = 0; chunk < CHUNKS_PER_WAKEUP; ++chunk) {
        const ssize_t got =
            ::splice(fd_of(from), nullptr, state_->pipe_write.get(), nullptr, max_bytes, SPLICE_F_MOVE);
        if (got < 0) {
            if (errno == EINTR) {
                --chunk;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // all that was waiting is sent
            if (errno == EINVAL && chunk == 0) {
                state_->plain = true;
                return copy_through_buffer(fd_of(from), fd_of(to), max_bytes);
            }
            fail("splice");
        }
        if (got == 0) return false;
        drain_pipe(state_->pipe_read.get(), fd_of(to), static_cast<std::size_t>(got));
        // A short chunk took everything that had arrived; asking again would only say so.
        if (static_cast<std::size_t>(got) < max_bytes) return true;
    }
    return true;
}

}  // namespace bexlor::platform
