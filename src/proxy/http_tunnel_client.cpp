/*
 * Opens a tunnel through an HTTP proxy with a CONNECT request, adding Basic credentials when a
 * username is set. Only status 200 counts as success; other replies throw, and 401 or 407 are
 * marked as a login fault. The caller receives the socket with its timeout lifted, and the bytes
 * that came after the reply's head.
 */
#include <string>
#include <vector>

#include "proxy/bridge_io.h"
#include "proxy/request_head.h"
#include "proxy/upstream_connectors.h"

namespace bexlor::proxy {

namespace {

// Runs of white space act as one separator. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> fields;
    constexpr std::string_view SPACE = " \t\r\n\v\f";
    for (;;) {
        std::size_t begin = text.find_first_not_of(SPACE);
        if (begin == std::string_view::npos) return fields;
        text.remove_prefix(begin);
        std::size_t end = text.find_first_of(SPACE);
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return fields;
        text.remove_prefix(end);
    }
}

}  // namespace

HttpTunnel connect_http_tunnel(const UpstreamProxy& upstream, const std::string& target_host, int target_port) {
    platform::Socket socket = platform::Socket::connect(upstream.host, upstream.port, UPSTREAM_TIMEOUT);
    socket.set_timeout(UPSTREAM_TIMEOUT);

    // Brackets keep the colons of an IPv6 address apart from the port's: ::1 and 443 give
    // [::1]:443.
    std::string authority = platform::parse_ipv6_literal(target_host) ? "[" + target_host + "]" : target_host;
    authority += ":" + std::to_string(target_port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!upstream.username.empty()) {
        request += "Proxy-Authorization: Basic " + credential_token(upstream.username, upstream.password) + "\r\n";
    }
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    socket.send_all(request);

    HeadAndRest reply = read_head(socket, UPSTREAM_TIMEOUT);
    // If the proxy closes without a reply, this is empty, yields no fields and fails the check
    // below.
    std::string_view status_line = std::string_view(reply.head).substr(0, reply.head.find("\r\n"));
    auto fields = split_white_space(status_line);
    if (fields.size() < 2 || fields[1] != "200") {
        const bool login = fields.size() >= 2 && (fields[1] == "407" || fields[1] == "401");
        throw ProxyBridgeError("HTTP proxy CONNECT failed: " + latin1_to_utf8(status_line),
                               login ? UpstreamFault::Login : UpstreamFault::None);
    }
    socket.set_timeout(std::nullopt);
    return {std::move(socket), std::move(reply.extra)};
}

}  // namespace bexlor::proxy
