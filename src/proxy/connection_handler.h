// Serves one browser connection from its first head to the end of the relay.
#pragma once

#include <chrono>

#include "platform/socket.h"
#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

/// Reads the first request head (within `head_time`), opens the way to the target through
/// `upstream`, and relays. A refused request is answered 400, any other failure before the
/// relay 502; nothing escapes.
void handle_connection(platform::Socket browser, const UpstreamProxy& upstream,
                       std::chrono::milliseconds head_time) noexcept;

}  // namespace bexlor::proxy
