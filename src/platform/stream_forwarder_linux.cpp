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
using stream_copy::CopyResult;
using stream_copy::fail;

namespace {

int fd_of(const Socket& socket) { return socket.native(); }

}  // namespace

// Small exchanges (handshakes, requests, short answers) are copied through a buffer: making a
// pipe and switching the socket to non-blocking costs more system calls than copying them.
// Once a chunk fills the buffer a bulk transfer has begun, and from then on bytes go
// socket -> pipe -> socket with splice(), so they never enter user space. The pipe is empty
// between calls.
struct StreamForwarder::State {
    UniqueFd pipe_read;
    UniqueFd pipe_write;
    bool plain = false;  // splice() cannot serve these sockets: always copy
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

/// Makes the pipe and lets splice() take what is waiting without blocking; false when the
/// system has no pipe to spare.
bool start_splicing(int from, UniqueFd& pipe_read, UniqueFd& pipe_write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe_read = UniqueFd(fds[0]);
    pipe_write = UniqueFd(fds[1]);
    // For the socket side splice() heeds only the descriptor's own non-blocking flag.
    stream_copy::set_nonblocking(from);
    return true;
}

}  // namespace

bool StreamForwarder::forward(Socket& from, Socket& to, std::size_t max_bytes) {
    if (!state_) state_ = std::make_unique<State>();
    State& state = *state_;
    if (state.plain) return copy_through_buffer(fd_of(from), fd_of(to), max_bytes) != CopyResult::Closed;

    int chunk = 0;
    if (state.pipe_read.get() < 0) {
        const CopyResult copied = copy_through_buffer(fd_of(from), fd_of(to), max_bytes, 1);
        if (copied != CopyResult::MoreWaiting) return copied != CopyResult::Closed;
        if (!start_splicing(fd_of(from), state.pipe_read, state.pipe_write)) {
            state.plain = true;
            return true;
        }
        chunk = 1;
    }

    for (; chunk < CHUNKS_PER_WAKEUP; ++chunk) {
        const ssize_t got =
            ::splice(fd_of(from), nullptr, state.pipe_write.get(), nullptr, max_bytes, SPLICE_F_MOVE);
        if (got < 0) {
            if (errno == EINTR) {
                --chunk;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // all that was waiting is sent
            if (errno == EINVAL) {
                state.plain = true;
                return copy_through_buffer(fd_of(from), fd_of(to), max_bytes) != CopyResult::Closed;
            }
            fail("splice");
        }
        if (got == 0) return false;
        drain_pipe(state.pipe_read.get(), fd_of(to), static_cast<std::size_t>(got));
        // A short chunk took everything that had arrived; asking again would only say so.
        if (static_cast<std::size_t>(got) < max_bytes) return true;
    }
    return true;
}

}  // namespace bexlor::platform
