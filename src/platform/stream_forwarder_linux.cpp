#include "platform/socket.h"
#include "platform/stream_copy_posix.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace bexlor::platform {

using stream_copy::CHUNKS_PER_WAKEUP;
using stream_copy::copy_through_buffer;
using stream_copy::fail;

namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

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

/// Empties the pipe into `to`, blocking as needed.
void drain_pipe(int pipe_read, int to, std::size_t pending) {
    while (pending > 0) {
        const ssize_t sent = ::splice(pipe_read, nullptr, to, nullptr, pending, SPLICE_F_MOVE);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                stream_copy::wait_writable(to);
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
        stream_copy::set_nonblocking(fd_of(from));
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
