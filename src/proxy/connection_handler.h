// Serves one browser connection from its first head to the end of the relay.
#pragma once

#include "platform/socket.h"
#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

/// Reads the first request head, opens the way to the target through `upstream`, and relays.
/// Any failure before the relay answers 502; nothing escapes.
void handle_connection(platform::Socket browser, const UpstreamProxy& upstream) noexcept;

}  // namespace bexlor::proxy
