// The answer to a plain request, on its way to the browser: its final head says
// "Connection: close", so the browser sends its next request on a new connection, where it is
// routed by its own request line.
#pragma once

#include <string>
#include <string_view>

namespace bexlor::proxy {

/// Rewrites the heads at the start of a server's answer; the body and anything after the final
/// head pass unchanged. Interim 1xx heads pass as they are; a 101 ends the rewriting (the
/// connection becomes a tunnel to that server), and so does an answer without an HTTP head.
class CloseAfterAnswer {
public:
    /// Takes bytes from the server and appends what may go on to the browser to `out`.
    /// Throws ProxyBridgeError when a head grows past HEADER_LIMIT.
    void feed(std::string_view bytes, std::string& out);
    /// True once the final head has passed: later bytes need no look.
    bool done() const { return done_; }
    /// What was held back waiting for the end of a head, for a server that closed first.
    std::string take_pending() { return std::move(pending_); }

private:
    std::string pending_;
    bool done_ = false;
};

/// An answer head with its Connection and Proxy-Connection lines replaced by "Connection: close".
std::string with_connection_close(std::string_view head);

}  // namespace bexlor::proxy
