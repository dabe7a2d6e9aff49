/*
 * Serves a browser connection within one call. open_upstream() reads the head, opens the way to
 * the target and sends what must go before the relay; handle_connection() then relays between the
 * two sockets. Failures while opening arrive as exceptions and become a response to the browser,
 * while a socket that is not valid means there is nothing to relay.
 */
#include "proxy/connection_handler.h"

#include <exception>

#include "proxy/bridge_io.h"
#include "proxy/proxy_responses.h"
#include "proxy/relay.h"
#include "proxy/request_head.h"
#include "proxy/upstream_connectors.h"

namespace bexlor::proxy {

namespace {

/// The upstream side of a connection, ready for the relay.
struct OpenedUpstream {
    platform::Socket socket;  // not valid when the browser closed without a request
    AnswerHandling answer = AnswerHandling::Unchanged;
};

/// Runs a step that talks to the upstream proxy; its socket failures name the upstream's fault.
template <class Step>
auto at_upstream(Step step) {
    // Only SocketError is converted. A ProxyBridgeError from the step, such as a rejected login,
    // passes through with its own fault.
    try {
        return step();
    } catch (const platform::SocketError& error) {
        const UpstreamFault fault = error.refused()     ? UpstreamFault::Refused
                                    : error.timed_out() ? UpstreamFault::Timeout
                                                        : UpstreamFault::None;
        throw ProxyBridgeError(error.what(), fault);
    }
}

/// Opens the upstream side and sends what must precede the relay.
OpenedUpstream open_upstream(platform::Socket& browser, const UpstreamProxy& upstream,
                             std::chrono::milliseconds head_time) {
    // Stays outside at_upstream(), so a browser that is too slow is not reported as a fault of the
    // upstream.
    HeadAndRest received = read_head(browser, head_time);
    // The browser closed without sending anything. The default result has no valid socket, and the
    // connection ends without a response.
    if (received.head.empty()) return {};

    RequestHead request = parse_request_head(received.head);
    Target target = parse_target(request);
    const bool socks = upstream.scheme == "socks5";

    if (request.method == "CONNECT") {
        platform::Socket tunnel;
        std::string early_bytes;
        if (socks) {
            tunnel = at_upstream([&] { return connect_via_socks5(upstream, target.host, target.port); });
        } else {
            HttpTunnel http = at_upstream([&] { return connect_http_tunnel(upstream, target.host, target.port); });
            tunnel = std::move(http.socket);
            early_bytes = std::move(http.early_bytes);
        }
        browser.send_all(std::string(CONNECTION_ESTABLISHED) + early_bytes);
        // These bytes came in together with the head, so the relay would not see them; they go
        // before it starts.
        if (!received.extra.empty()) tunnel.send_all(received.extra);
        // read_head() left head_time on this socket, and a tunnel may be silent for longer.
        browser.set_timeout(std::nullopt);
        return {std::move(tunnel), AnswerHandling::Unchanged};
    }

    platform::Socket server;
    std::string head;
    if (socks) {
        // Through SOCKS the other end is the target itself, so the head is rewritten for an origin
        // server and takes no proxy login.
        server = at_upstream([&] { return connect_via_socks5(upstream, target.host, target.port); });
        head = rewrite_for_origin_server(request, target);
    } else {
        // Here the HTTP proxy receives the request itself, so no tunnel is opened and the login
        // travels in the head.
        server = at_upstream([&] { return platform::Socket::connect(upstream.host, upstream.port, UPSTREAM_TIMEOUT); });
        server.set_timeout(UPSTREAM_TIMEOUT);
        std::string token =
            upstream.username.empty() ? std::string() : credential_token(upstream.username, upstream.password);
        head = rewrite_for_http_upstream(request, token);
    }
    // Body bytes that arrived with the head follow it directly in the same send.
    at_upstream([&] { server.send_all(head + received.extra); });
    browser.set_timeout(std::nullopt);
    server.set_timeout(std::nullopt);
    return {std::move(server), AnswerHandling::CloseAfterAnswer};
}

void answer_quietly(platform::Socket& browser, const std::string& response) noexcept {
    try {
        browser.send_all(response);
    } catch (...) {
        // The browser may be gone already.
    }
}

}  // namespace

void handle_connection(platform::Socket browser, const UpstreamProxy& upstream,
                       std::chrono::milliseconds head_time) noexcept {
    // Declared outside the try block because the relay needs it after the opening has succeeded.
    OpenedUpstream server;
    try {
        server = open_upstream(browser, upstream, head_time);
    } catch (const ProxyRequestError& error) {
        answer_quietly(browser, bad_request_response(error.what()));
        return;
    } catch (const ProxyBridgeError& error) {
        answer_quietly(browser, bad_gateway_response(error.what(), error.fault()));
        return;
    } catch (const std::exception& error) {
        answer_quietly(browser, bad_gateway_response(error.what()));
        return;
    } catch (...) {
        answer_quietly(browser, bad_gateway_response("Internal error."));
        return;
    }
    if (server.socket.valid()) relay(browser, server.socket, server.answer);
}

}  // namespace bexlor::proxy
