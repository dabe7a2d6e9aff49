/*
 * Opens a tunnel through a SOCKS5 proxy on one socket, step by step: the offer of login methods,
 * the login if the proxy picks it, then the CONNECT request. Each message is sent and its answer
 * read before the next goes out, under a time-out that is lifted once the tunnel stands. Answers
 * are read by exact byte counts, so the first bytes of the target are left in the socket for the
 * caller.
 */
#include <string>

#include "proxy/bridge_io.h"
#include "proxy/idna.h"
#include "proxy/upstream_connectors.h"

namespace bexlor::proxy {

namespace {

constexpr char VERSION = 5;
constexpr unsigned char METHOD_USER_PASSWORD = 2;
constexpr unsigned char METHOD_NONE_ACCEPTABLE = 255;

std::string encode_address(const std::string& host) {
    if (auto v4 = platform::parse_ipv4_literal(host)) {
        return std::string("\x01", 1) + std::string(v4->begin(), v4->end());
    }
    if (auto v6 = platform::parse_ipv6_literal(host)) {
        return std::string("\x04", 1) + std::string(v6->begin(), v6->end());
    }
    // A name is left for the proxy to resolve. The limit applies to the ASCII form, whose length
    // must fit one byte: example.com goes out as 3, 11 and its eleven letters.
    std::string name = host_to_ascii(host);
    if (name.size() > 255) throw ProxyBridgeError("Target hostname is too long.");
    return std::string("\x03", 1) + static_cast<char>(name.size()) + name;
}

void authenticate(platform::Socket& socket, const UpstreamProxy& upstream) {
    // Each length travels in one byte; a longer value would wrap it and shift the fields behind
    // it.
    if (upstream.username.size() > 255 || upstream.password.size() > 255) {
        throw ProxyBridgeError("SOCKS5 login or password is too long.");
    }
    std::string request{'\x01'};
    request += static_cast<char>(upstream.username.size());
    request += upstream.username;
    request += static_cast<char>(upstream.password.size());
    request += upstream.password;
    socket.send_all(request);
    std::string reply = receive_exact(socket, 2);
    if (reply[0] != 1 || reply[1] != 0) throw ProxyBridgeError("SOCKS5 login or password is incorrect.", UpstreamFault::Login);
}

}  // namespace

platform::Socket connect_via_socks5(const UpstreamProxy& upstream, const std::string& target_host, int target_port) {
    platform::Socket socket = platform::Socket::connect(upstream.host, upstream.port, UPSTREAM_TIMEOUT);
    socket.set_timeout(UPSTREAM_TIMEOUT);

    // The explicit lengths keep the zero byte, at which a plain literal would end. Without a user
    // name only method 0 (no login) is offered.
    socket.send_all(upstream.username.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4));
    std::string choice = receive_exact(socket, 2);
    auto method = static_cast<unsigned char>(choice[1]);
    if (choice[0] != VERSION || method == METHOD_NONE_ACCEPTABLE) {
        // Only a SOCKS5 answer that accepts none of our methods is about the login.
        throw ProxyBridgeError("SOCKS5 proxy rejected authentication methods.",
                               choice[0] == VERSION ? UpstreamFault::Login : UpstreamFault::None);
    }
    if (method == METHOD_USER_PASSWORD) authenticate(socket, upstream);

    std::string request{VERSION, '\x01', '\x00'};
    request += encode_address(target_host);
    // High byte first: port 8080 goes out as 0x1f, 0x90.
    request += static_cast<char>((target_port >> 8) & 0xff);
    request += static_cast<char>(target_port & 0xff);
    socket.send_all(request);

    std::string reply = receive_exact(socket, 4);
    if (reply[0] != VERSION || reply[1] != 0) {
        throw ProxyBridgeError("SOCKS5 connect failed with code " +
                               std::to_string(static_cast<unsigned char>(reply[1])) + ".");
    }
    // The bound address and the port after it are read together, and nothing beyond them.
    switch (reply[3]) {
        case 1: receive_exact(socket, 4 + 2); break;
        // The inner read takes the length byte; the cast keeps a length above 127 from turning
        // negative.
        case 3: receive_exact(socket, static_cast<unsigned char>(receive_exact(socket, 1)[0]) + 2u); break;
        case 4: receive_exact(socket, 16 + 2); break;
        default: throw ProxyBridgeError("Invalid SOCKS5 response.");
    }
    socket.set_timeout(std::nullopt);
    return socket;
}

}  // namespace bexlor::proxy
