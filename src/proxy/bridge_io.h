// Reading heads and fixed-size replies from a socket, with the bridge's size cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/socket.h"

namespace bexlor::proxy {

/// A head and whatever arrived after it in the same receives.
struct HeadAndRest {
    std::string head;   // up to and including the first blank line; everything if the peer closed first
    std::string extra;  // bytes after the blank line
};

/// Receives until a blank line CR LF CR LF or the peer closes, within `time_limit` for the
/// whole head (a peer sending a byte now and then gains nothing). Throws ProxyBridgeError
/// "HTTP headers are too large." once more than HEADER_LIMIT bytes have arrived, SocketError
/// when the time is up. Leaves `time_limit` set on the socket for what follows.
HeadAndRest read_head(platform::Socket& socket, std::chrono::milliseconds time_limit);

/// Receives exactly `count` bytes; throws ProxyBridgeError when the peer closes first.
std::string receive_exact(platform::Socket& socket, std::size_t count);

}  // namespace bexlor::proxy
