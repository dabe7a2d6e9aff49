// The exchanges with the upstream proxy that open a way to the target, as byte-driven state
// machines: they never touch a socket, so a loop thread can run many of them at once.
#pragma once

#include <memory>
#include <string>

#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

class UpstreamHandshake {
public:
    virtual ~UpstreamHandshake() = default;
    /// What to send as soon as the connection to the upstream stands.
    virtual std::string greeting() = 0;
    /// Takes the upstream's bytes from the front of `received` as far as they belong to the
    /// handshake and appends to `reply` what to send next. True once the way is open; what is
    /// left in `received` then is the target's. Throws ProxyBridgeError.
    virtual bool feed(std::string& received, std::string& reply) = 0;
    /// The upstream closed before the handshake ended; throws the matching ProxyBridgeError.
    [[noreturn]] virtual void closed(const std::string& received) = 0;
};

/// A SOCKS5 (RFC 1928/1929) CONNECT, with the user name and password when there is a user name.
std::unique_ptr<UpstreamHandshake> socks5_handshake(const UpstreamProxy& upstream, const std::string& target_host,
                                                    int target_port);

/// An HTTP CONNECT with Basic Proxy-Authorization when there is a user name.
std::unique_ptr<UpstreamHandshake> http_connect_handshake(const UpstreamProxy& upstream,
                                                          const std::string& target_host, int target_port);

}  // namespace bexlor::proxy
