// The forwarder for POSIX systems without splice(): bytes pass through a buffer that exists
// only while a call runs.
#include "platform/socket.h"
#include "platform/stream_copy_posix.h"

#include <memory>

namespace bexlor::platform {

// Nothing is kept between calls; the reading socket is made non-blocking on the first one,
// so chunks that are already waiting are taken without another poll.
struct StreamForwarder::State {};

StreamForwarder::StreamForwarder() = default;
StreamForwarder::~StreamForwarder() = default;

bool StreamForwarder::forward(Socket& from, Socket& to, std::size_t max_bytes) {
    const int from_fd = static_cast<int>(from.native());
    if (!state_) {
        stream_copy::set_nonblocking(from_fd);
        state_ = std::make_unique<State>();
    }
    return stream_copy::copy_through_buffer(from_fd, static_cast<int>(to.native()), max_bytes);
}

}  // namespace bexlor::platform
