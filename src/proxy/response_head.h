// The answer to a plain request, on its way to the browser: its final head says
// "Connection: close", so the browser sends its next request on a new connection, where it is
// routed by its own request line.
#pragma once

#include <string>
#include <string_view>

#include "proxy/message_body.h"

namespace bexlor::proxy {

/// Rewrites the heads at the start of a server's answer and finds where the answer ends: the
/// body passes unchanged, and nothing after it (a server that ignored our close and answers
/// again). Interim 1xx heads pass as they are; a 101 ends the rewriting (the connection
/// becomes a tunnel to that server). An answer without an HTTP head runs until the close.
class CloseAfterAnswer {
public:
    explicit CloseAfterAnswer(bool head_request = false) : head_request_(head_request) {}

    /// Takes bytes from the server and appends what may go on to the browser to `out`.
    /// Throws ProxyBridgeError when a head is longer than HEADER_LIMIT or frames its body
    /// ambiguously (nothing of that head has gone to `out` then), ProxyRequestError on a
    /// malformed chunked body.
    void feed(std::string_view bytes, std::string& out);
    /// True while the final answer's body passes: body_bytes() may stand in for feed().
    bool in_body() const { return state_ == State::Body; }
    /// While in_body(): how many bytes from the front of `bytes` belong to the answer; they pass
    /// unchanged.
    std::size_t body_bytes(std::string_view bytes);
    /// True once a 101 has passed: later bytes both ways are a tunnel's.
    bool upgraded() const { return state_ == State::Tunnel; }
    /// True once the final answer's last byte has passed: the connection has served its request.
    bool complete() const { return state_ == State::Complete; }
    /// What was held back waiting for the end of a head, for a server that closed first.
    std::string take_pending() { return std::move(pending_); }

private:
    enum class State { Heads, Body, Tunnel, Complete };

    const bool head_request_;
    State state_ = State::Heads;
    std::string pending_;
    std::size_t searched_ = 0;  // of pending_, for the end of a head
    MessageBody body_ = MessageBody::none();
};

/// An answer head with its Connection and Proxy-Connection lines replaced by "Connection: close".
std::string with_connection_close(std::string_view head);

}  // namespace bexlor::proxy
