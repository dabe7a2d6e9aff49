// The two upstream dialects: each opens a byte stream to a target through the upstream proxy.
#pragma once

#include <string>

#include "platform/socket.h"
#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

/// A SOCKS5 (RFC 1928/1929) CONNECT through `upstream`; the socket comes back without time-out.
/// Throws ProxyBridgeError, or platform::SocketError for connection failures.
platform::Socket connect_via_socks5(const UpstreamProxy& upstream, const std::string& target_host, int target_port);

/// An open HTTP CONNECT tunnel and any bytes the proxy sent after its 200 head.
struct HttpTunnel {
    platform::Socket socket;
    std::string early_bytes;
};

/// An HTTP CONNECT through `upstream`; the socket comes back without time-out.
/// Throws ProxyBridgeError, or platform::SocketError for connection failures.
HttpTunnel connect_http_tunnel(const UpstreamProxy& upstream, const std::string& target_host, int target_port);

}  // namespace bexlor::proxy
