#include "platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace bexlor::platform {

namespace {

[[noreturn]] void fail(const char* operation, int error = errno) {
    char buffer[256];
    throw SocketError(std::string(operation) + ": " + ::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace

// Bytes go socket -> pipe -> socket with splice(), so they never enter user space. The pipe
// is made on the first transfer and is empty between calls.
struct StreamForwarder::State {
    int pipe_read = -1;
    int pipe_write = -1;
    bool plain = false;  // splice() refused these sockets: copy through a buffer instead

    ~State() {
        if (pipe_read >= 0) ::close(pipe_read);
        if (pipe_write >= 0) ::close(pipe_write);
    }
};

StreamForwarder::StreamForwarder() = default;
StreamForwarder::~StreamForwarder() = default;

namespace {

std::size_t copy_through_buffer(Socket& from, Socket& to, std::size_t max_bytes) {
    // Taken per call, so an idle connection holds no buffer.
    auto buffer = std::make_unique_for_overwrite<char[]>(max_bytes);
    std::size_t got = from.receive(buffer.get(), max_bytes);
    if (got > 0) to.send_all(buffer.get(), got);
    return got;
}

}  // namespace

std::size_t StreamForwarder::forward(Socket& from, Socket& to, std::size_t max_bytes) {
    if (!state_) {
        state_ = std::make_unique<State>();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state_->plain = true;
        } else {
            state_->pipe_read = fds[0];
            state_->pipe_write = fds[1];
        }
    }
    if (state_->plain) return copy_through_buffer(from, to, max_bytes);

    ssize_t got;
    do {
        got = ::splice(static_cast<int>(from.native()), nullptr, state_->pipe_write, nullptr, max_bytes,
                       SPLICE_F_MOVE);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EINVAL) {
            state_->plain = true;
            return copy_through_buffer(from, to, max_bytes);
        }
        fail("splice");
    }
    std::size_t pending = static_cast<std::size_t>(got);
    while (pending > 0) {
        ssize_t sent = ::splice(state_->pipe_read, nullptr, static_cast<int>(to.native()), nullptr, pending,
                                SPLICE_F_MOVE);
        if (sent < 0) {
            if (errno == EINTR) continue;
            fail("splice");
        }
        pending -= static_cast<std::size_t>(sent);
    }
    return static_cast<std::size_t>(got);
}

}  // namespace bexlor::platform
