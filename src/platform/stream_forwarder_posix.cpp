// The forwarder for POSIX systems without splice(): bytes pass through a buffer that exists
// only while a call runs.
#include "platform/socket.h"
#include "platform/stream_copy_posix.h"

namespace bexlor::platform {

// Nothing is kept between calls.
struct StreamForwarder::State {};

StreamForwarder::StreamForwarder() = default;
StreamForwarder::~StreamForwarder() = default;

bool StreamForwarder::forward(Socket& from, Socket& to, std::size_t max_bytes) {
    return stream_copy::copy_through_buffer(from.native(), to.native(),
                                            max_bytes) != stream_copy::CopyResult::Closed;
}

}  // namespace bexlor::platform
