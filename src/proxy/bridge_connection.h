// One browser connection on a loop thread, from its first head to the end of the relay, as a
// state machine driven by socket readiness, a deadline and the upstream's addresses. It never
// blocks: what is not ready waits for the next event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_poller.h"
#include "platform/socket.h"
#include "proxy/message_body.h"
#include "proxy/proxy_bridge.h"
#include "proxy/response_head.h"
#include "proxy/upstream_addresses.h"
#include "proxy/upstream_handshake.h"

namespace bexlor::proxy {

class BridgeConnection;

/// What a connection needs from the loop that runs it.
class ConnectionHost {
public:
    using Clock = std::chrono::steady_clock;
    enum class Side { Browser = 0, Upstream = 1 };

    /// Registers (`first`) or re-watches one of the connection's sockets. Throws SocketError.
    virtual void watch(BridgeConnection& connection, Side side, const platform::Socket& socket, bool first,
                       unsigned interest) = 0;
    /// Unregisters a socket about to be closed.
    virtual void unwatch(const platform::Socket& socket) = 0;
    /// Calls on_deadline() at `when` unless the deadline is set again first.
    virtual void set_deadline(BridgeConnection& connection, Clock::time_point when) = 0;
    /// Calls on_addresses() now or later on this loop.
    virtual void request_addresses(BridgeConnection& connection) = 0;
    /// A buffer of BUFFER_SIZE bytes for the duration of one event.
    virtual char* scratch() = 0;
    virtual const UpstreamProxy& upstream() const = 0;

protected:
    ~ConnectionHost() = default;
};

class BridgeConnection {
public:
    using Side = ConnectionHost::Side;

    /// Starts reading the head of `browser` (accepted, non-blocking) within `head_time`.
    BridgeConnection(ConnectionHost& host, std::uint64_t id, platform::Socket browser,
                     std::chrono::milliseconds head_time);
    ~BridgeConnection();
    BridgeConnection(const BridgeConnection&) = delete;
    BridgeConnection& operator=(const BridgeConnection&) = delete;

    std::uint64_t id() const { return id_; }
    /// True once both sockets are closed: the loop may drop it.
    bool finished() const { return phase_ == Phase::Finished; }

    void on_event(Side side, const platform::PollEvent& event) noexcept;
    void on_deadline() noexcept;
    void on_addresses(const ResolvedUpstream& found) noexcept;

    /// Which deadline is current; older ones the loop still holds are ignored.
    std::uint64_t deadline_stamp = 0;

private:
    enum class Phase { Head, Resolving, Connecting, Handshake, Relay, Answering, Closing, Finished };

    /// Bytes of the bridge's own (a 200, a rewritten head, an answer) on their way to one side.
    struct Backlog {
        std::string bytes;
        std::size_t sent = 0;
        bool empty() const { return sent == bytes.size(); }
    };

    void read_head();
    void start_upstream(const std::string& head);
    void try_next_address();
    void connected();
    void handshake_step();
    void start_relay(std::string early_bytes);
    void pump(Side from);
    void pump_message(Side from);
    void pass_answer(std::string_view bytes, bool closed);
    bool flush(Side to);
    void send_or_hold(Side to, std::string_view bytes);
    void begin_closing();
    void answer(const std::string& response);
    void fail_upstream(const std::exception& error);
    void update_interest();
    void finish() noexcept;

    platform::Socket& socket_of(Side side) { return side == Side::Browser ? browser_ : upstream_; }
    Backlog& backlog_to(Side side) { return side == Side::Browser ? to_browser_ : to_upstream_; }
    platform::TunnelPipe& pipe_to(Side side) { return side == Side::Browser ? pipe_to_browser_ : pipe_to_upstream_; }
    /// Bytes wait for `side`: until they have gone, the other side is not read (back-pressure).
    bool pending(Side side) { return !backlog_to(side).empty() || pipe_to(side).holding(); }
    void set_interest(Side side, unsigned interest);
    void deadline_in(std::chrono::milliseconds time);
    void clear_deadline() { ++deadline_stamp; }
    void drop_upstream() noexcept;
    void connect_failed(const platform::SocketError& error);

    ConnectionHost& host_;
    const std::uint64_t id_;
    Phase phase_ = Phase::Head;
    platform::Socket browser_;
    platform::Socket upstream_;
    unsigned interest_[2] = {platform::WATCH_READ, platform::WATCH_NONE};
    bool upstream_added_ = false;

    std::string head_;            // the head as it arrives; then the upstream's handshake replies
    std::unique_ptr<UpstreamHandshake> handshake_;
    bool tunnel_ = false;         // CONNECT: a pure relay after the 200
    // A plain request: where its body ends (nothing after it goes upstream) and the answer.
    MessageBody request_body_ = MessageBody::none();
    std::optional<CloseAfterAnswer> answer_;
    std::string target_;          // host:port of the upstream, for messages
    std::vector<platform::SocketAddress> addresses_;
    std::size_t next_address_ = 0;
    std::string last_connect_error_;
    UpstreamFault last_connect_fault_ = UpstreamFault::None;

    Backlog handshake_out_;
    Backlog to_upstream_;
    Backlog to_browser_;
    platform::TunnelPipe pipe_to_upstream_;
    platform::TunnelPipe pipe_to_browser_;
};

}  // namespace bexlor::proxy
