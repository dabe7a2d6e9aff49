#include "platform/socket.h"
#include "platform/socket_posix_os.h"
#include "platform/tunnel_held_bytes.h"
#include "platform/unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace bexlor::platform {

// Small exchanges (handshakes, requests, short answers) are copied through the caller's
// buffer: a pipe costs two descriptors and more system calls than copying them. Once a chunk
// fills the buffer a bulk transfer has begun, and from then on bytes go socket -> pipe ->
// socket with splice(), so they never enter user space; what the receiver cannot take yet
// waits in the pipe.
struct TunnelPipe::State {
    HeldBytes held;
    UniqueFd pipe_read;
    UniqueFd pipe_write;
    std::size_t in_pipe = 0;
    bool plain = false;  // splice() cannot serve these sockets, or no pipe was to be had

    bool start_splicing() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        pipe_read = UniqueFd(fds[0]);
        pipe_write = UniqueFd(fds[1]);
        return true;
    }

    /// Moves what is in the pipe to `to`; false when `to` is full first.
    bool drain(int to) {
        while (in_pipe > 0) {
            const ssize_t sent = ::splice(pipe_read.get(), nullptr, to, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
                throw SocketError("splice: " + posix_os::error_text(errno));
            }
            in_pipe -= static_cast<std::size_t>(sent);
        }
        return true;
    }
};

TunnelPipe::TunnelPipe() = default;
TunnelPipe::~TunnelPipe() = default;

TunnelPipe::Moved TunnelPipe::forward(Socket& from, Socket& to, char* buffer, std::size_t size) {
    const int from_fd = static_cast<int>(from.native());
    const int to_fd = static_cast<int>(to.native());
    for (int chunk = 0; chunk < TUNNEL_CHUNKS_PER_CALL; ++chunk) {
        if (state_ && state_->pipe_read.get() >= 0) {
            const ssize_t got =
                ::splice(from_fd, nullptr, state_->pipe_write.get(), nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Moved::Passed;
                if (errno != EINVAL) throw SocketError("splice: " + posix_os::error_text(errno));
                state_->plain = true;
                state_->pipe_read = UniqueFd();
                state_->pipe_write = UniqueFd();
                continue;
            }
            if (got == 0) return Moved::Closed;
            state_->in_pipe = static_cast<std::size_t>(got);
            if (!state_->drain(to_fd)) return Moved::Held;
            if (static_cast<std::size_t>(got) < size) return Moved::Passed;
            continue;
        }
        if (!state_) state_ = std::make_unique<State>();
        const CopiedChunk copied = copy_chunk(from, to, buffer, size, state_->held);
        if (copied != CopiedChunk::Full) return moved_after(copied);
        if (!state_->plain && !state_->start_splicing()) state_->plain = true;
    }
    return Moved::Passed;
}

bool TunnelPipe::flush(Socket& to) {
    return !state_ || (state_->held.flush(to) && state_->drain(static_cast<int>(to.native())));
}

bool TunnelPipe::holding() const { return state_ && (!state_->held.empty() || state_->in_pipe > 0); }

}  // namespace bexlor::platform
