// The byte pipe between a browser connection and its upstream connection.
#pragma once

#include "platform/socket.h"

namespace bexlor::proxy {

/// Carries bytes both ways until either side closes, fails or shows an exceptional
/// condition; an idle pipe is never closed. Then shuts down and closes both sockets.
void relay(platform::Socket& browser, platform::Socket& upstream) noexcept;

}  // namespace bexlor::proxy
