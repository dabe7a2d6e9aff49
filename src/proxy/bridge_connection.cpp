/*
 * Moves one browser connection from phase to phase without blocking: the head is read, the
 * upstream's addresses are awaited, a connect and perhaps a handshake follow, then the relay and
 * the close. The host drives it through on_event(), on_deadline() and on_addresses(), which act by
 * the current phase and end the connection if an exception reaches them. Failures on the way to
 * the relay go to answer(), which drops the upstream and sends the browser a response. Once
 * relaying, the bytes pending for each side decide which socket is read and which is watched for
 * writing.
 */
#include "proxy/bridge_connection.h"

#include <string_view>
#include <utility>

#include "proxy/proxy_responses.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

namespace {

using platform::WATCH_NONE;
using platform::WATCH_READ;
using platform::WATCH_WRITE;
using Side = ConnectionHost::Side;

Side other(Side side) { return side == Side::Browser ? Side::Upstream : Side::Browser; }

// A socket error that is neither a refusal nor a timeout gives None, so only its text tells the
// cause.
UpstreamFault fault_of(const platform::SocketError& error) {
    return error.refused() ? UpstreamFault::Refused : error.timed_out() ? UpstreamFault::Timeout : UpstreamFault::None;
}

}  // namespace

BridgeConnection::BridgeConnection(ConnectionHost& host, std::uint64_t id, platform::Socket browser,
                                   std::chrono::milliseconds head_time)
    : host_(host), id_(id), browser_(std::move(browser)) {
    // Must match the initial value of interest_ for the browser, because set_interest() skips a
    // watch that equals the stored one.
    host_.watch(*this, Side::Browser, browser_, true, WATCH_READ);
    deadline_in(head_time);
}

// Covers a connection dropped before its end. finish() still calls the host, so the host must
// outlive the connection.
BridgeConnection::~BridgeConnection() { finish(); }

void BridgeConnection::deadline_in(std::chrono::milliseconds time) {
    host_.set_deadline(*this, ConnectionHost::Clock::now() + time);
}

void BridgeConnection::set_interest(Side side, unsigned interest) {
    // The upstream's first watch registers the socket, so it goes through even when the interest
    // equals the stored value. The new state is stored only after watch() returns: if that throws,
    // upstream_added_ stays false and drop_upstream() does not unwatch a socket that was not
    // registered.
    const bool first = side == Side::Upstream && !upstream_added_;
    unsigned& current = interest_[static_cast<int>(side)];
    if (!first && current == interest) return;
    host_.watch(*this, side, socket_of(side), first, interest);
    current = interest;
    if (first) upstream_added_ = true;
}

void BridgeConnection::on_event(Side side, const platform::PollEvent& event) noexcept {
    try {
        switch (phase_) {
            case Phase::Head:
                if (event.failed) return finish();
                if (side == Side::Browser) read_head();
                return;
            case Phase::Resolving:
            case Phase::Connecting:
            case Phase::Handshake:
                // While the way is opened the browser's bytes wait. It stays watched for reading
                // from its head on, and is quieted only once something does arrive: most
                // browsers send nothing more, and the relay then needs no change of watch.
                if (side == Side::Browser) return event.failed ? finish() : set_interest(Side::Browser, WATCH_NONE);
                // A failed event takes this way too: connected() turns a SocketError from
                // finish_connect() into a try of the next address instead of ending the
                // connection.
                if (phase_ == Phase::Connecting) return connected();
                if (phase_ == Phase::Handshake) return handshake_step();
                return;
            case Phase::Relay:
                if (event.failed) return finish();
                if (event.writable) flush(side);
                // send_or_hold() and pass_answer() replace a backlog instead of appending to it,
                // so a side is read only when nothing waits for the other one. Otherwise unsent
                // bytes would be lost.
                if (event.readable && !pending(other(side))) pump(side);
                // pump() may have moved the phase on to Closing or Finished. update_interest()
                // goes by the phase as it now stands, and does nothing once finished.
                return update_interest();
            case Phase::Answering:
            case Phase::Closing:
                if (event.failed) return finish();
                if (event.writable) flush(side);
                // Nothing is read in these phases, so the connection is done as soon as both
                // directions have drained.
                if (!pending(Side::Browser) && !pending(Side::Upstream)) return finish();
                return update_interest();
            case Phase::Finished: return;
        }
    } catch (...) {
        // A failed receive or send ends the connection like a close does.
        finish();
    }
}

void BridgeConnection::read_head() {
    char* buffer = host_.scratch();
    for (;;) {
        const std::optional<std::size_t> got = browser_.try_receive(buffer, BUFFER_SIZE);
        if (!got) return;
        // A browser that closed before its head was complete gets nothing, and nothing goes
        // upstream.
        if (*got == 0) return finish();
        // The blank line may be split between two receives, so the search steps back three bytes.
        // With 10 bytes held it resumes at index 7, where a CR LF CR may be waiting for its last
        // LF.
        const std::size_t searched = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(buffer, *got);
        std::size_t end;
        try {
            end = find_head_end_within_limit(head_, searched);
        } catch (const ProxyBridgeError& error) {
            return answer(bad_gateway_response(error.what()));
        }
        if (end != std::string::npos) {
            // What follows the blank line is the start of a body or of tunnel data, and has to be
            // copied out before the head is cut to size.
            to_upstream_.bytes = head_.substr(end);
            head_.resize(end);
            // Leaves head_ empty, which handshake_step() needs, as it gathers the upstream's
            // replies there.
            return start_upstream(std::exchange(head_, {}));
        }
    }
}

// Checks the request and prepares what goes upstream before any address is asked for, so a request
// that cannot be parsed is answered without a connect. For a plain request through an HTTP proxy
// handshake_ stays null, and connected() then goes straight to the relay.
void BridgeConnection::start_upstream(const std::string& head) {
    const UpstreamProxy& upstream = host_.upstream();
    try {
        const RequestHead request = parse_request_head(head);
        const Target target = parse_target(request);
        const bool socks = upstream.scheme == "socks5";
        tunnel_ = request.method == "CONNECT";
        if (tunnel_) {
            handshake_ = socks ? socks5_handshake(upstream, target.host, target.port)
                               : http_connect_handshake(upstream, target.host, target.port);
        } else {
            // One request per connection: what the browser sent after its end never goes.
            request_body_ = request_body(head);
            // Cuts off what lies beyond the request's body: with 5 body bytes due and 8 received,
            // 3 are dropped. This has to come before the rewritten head is inserted in front, or
            // the head would be counted as body.
            to_upstream_.bytes.resize(request_body_.take(to_upstream_.bytes));
            if (socks) {
                handshake_ = socks5_handshake(upstream, target.host, target.port);
                to_upstream_.bytes.insert(0, rewrite_for_origin_server(request, target));
            } else {
                const std::string token = upstream.username.empty()
                                              ? std::string()
                                              : credential_token(upstream.username, upstream.password);
                to_upstream_.bytes.insert(0, rewrite_for_http_upstream(request, token));
            }
            // Set for plain requests only; its presence makes pump() choose pump_message(). The
            // flag marks HEAD, whose answer has no body whatever its headers announce.
            answer_.emplace(request.method == "HEAD");
        }
    } catch (const ProxyRequestError& error) {
        return answer(bad_request_response(error.what()));
    } catch (const ProxyBridgeError& error) {
        return answer(bad_gateway_response(error.what(), error.fault()));
    } catch (const std::exception& error) {
        return answer(bad_gateway_response(error.what()));
    }
    target_ = upstream.host + ":" + std::to_string(upstream.port);
    // The phase is set before the request because the host may call on_addresses() at once, and
    // that ignores a result in any other phase.
    phase_ = Phase::Resolving;
    deadline_in(UPSTREAM_TIMEOUT);
    host_.request_addresses(*this);
}

void BridgeConnection::on_addresses(const ResolvedUpstream& found) noexcept {
    // The deadline may have ended this phase while the lookup was still running; its late result
    // is then ignored.
    if (phase_ != Phase::Resolving) return;
    try {
        if (found.addresses.empty()) return answer(bad_gateway_response(found.error));
        addresses_ = found.addresses;
        next_address_ = 0;
        try_next_address();
    } catch (...) {
        finish();
    }
}

// Keeps the reason for try_next_address(), which reports the last failure once the addresses run
// out, and clears the upstream so that the next socket is registered afresh.
void BridgeConnection::connect_failed(const platform::SocketError& error) {
    last_connect_error_ = error.what();
    last_connect_fault_ = fault_of(error);
    drop_upstream();
}

void BridgeConnection::try_next_address() {
    while (next_address_ < addresses_.size()) {
        try {
            // The index moves on before start_connect() can throw, so a failing address is not
            // tried again. Each attempt gets its own UPSTREAM_TIMEOUT: three addresses that all
            // time out take three times as long.
            upstream_ = platform::Socket::start_connect(addresses_[next_address_++]);
            set_interest(Side::Upstream, WATCH_WRITE);
            phase_ = Phase::Connecting;
            deadline_in(UPSTREAM_TIMEOUT);
            return;
        } catch (const platform::SocketError& error) {
            connect_failed(error);
        }
    }
    answer(bad_gateway_response("cannot connect to " + target_ + ": " + last_connect_error_, last_connect_fault_));
}

void BridgeConnection::connected() {
    try {
        upstream_.finish_connect();
    } catch (const platform::SocketError& error) {
        connect_failed(error);
        return try_next_address();
    }
    if (!handshake_) return start_relay({});
    phase_ = Phase::Handshake;
    deadline_in(UPSTREAM_TIMEOUT);
    handshake_out_.bytes = handshake_->greeting();
    handshake_step();
}

// Alternates sending and receiving until a receive finds nothing ready, then waits for the next
// event. It is called directly after the greeting is set, so that the greeting goes out without
// waiting for another event.
void BridgeConnection::handshake_step() {
    try {
        char* buffer = host_.scratch();
        for (;;) {
            if (!handshake_out_.empty()) {
                handshake_out_.sent += upstream_.try_send(handshake_out_.bytes.data() + handshake_out_.sent,
                                                          handshake_out_.bytes.size() - handshake_out_.sent);
            }
            const std::optional<std::size_t> got = upstream_.try_receive(buffer, BUFFER_SIZE);
            if (!got) break;
            if (*got == 0) handshake_->closed(head_);
            head_.append(buffer, *got);
            std::string reply;
            const bool open = handshake_->feed(head_, reply);
            // The unsent tail stays ahead of the new reply: if 4 of 10 bytes have gone, the other
            // 6 come first and the count starts again at 0.
            if (!reply.empty()) handshake_out_ = {handshake_out_.bytes.substr(handshake_out_.sent) + reply, 0};
            if (open) {
                handshake_.reset();
                // What head_ holds once the way is open arrived ahead of the relay, and goes on as
                // its early bytes.
                return start_relay(std::exchange(head_, {}));
            }
        }
        set_interest(Side::Upstream, WATCH_READ | (handshake_out_.empty() ? WATCH_NONE : WATCH_WRITE));
    } catch (const std::exception& error) {
        fail_upstream(error);
    }
}

void BridgeConnection::fail_upstream(const std::exception& error) {
    // The error arrives as its base class, so the casts recover the fault that the response should
    // carry. Other exceptions are reported by their text alone.
    if (const auto* bridge = dynamic_cast<const ProxyBridgeError*>(&error)) {
        return answer(bad_gateway_response(bridge->what(), bridge->fault()));
    }
    if (const auto* socket = dynamic_cast<const platform::SocketError*>(&error)) {
        return answer(bad_gateway_response(socket->what(), fault_of(*socket)));
    }
    answer(bad_gateway_response(error.what()));
}

void BridgeConnection::start_relay(std::string early_bytes) {
    phase_ = Phase::Relay;
    // A relay may stay idle for any length of time. The new stamp makes a deadline that the loop
    // still holds out of date.
    clear_deadline();
    head_.clear();
    head_.shrink_to_fit();
    addresses_.clear();
    addresses_.shrink_to_fit();
    if (tunnel_) {
        // The browser must see the 200 before the first byte of the tunnel, so early bytes are
        // placed behind it.
        to_browser_.bytes = std::string(CONNECTION_ESTABLISHED) + early_bytes;
    } else if (!early_bytes.empty()) {
        // Early bytes on a plain request are taken as the start of the answer. The request is sent
        // first, and pass_answer() then sets the watches itself.
        flush(Side::Upstream);
        return pass_answer(early_bytes, false);
    }
    flush(Side::Browser);
    flush(Side::Upstream);
    update_interest();
}

// Sends the bridge's own bytes before those held in the pipe, which keeps a 200 or a rewritten
// head in front of relayed data. Returns false while part of the backlog remains.
bool BridgeConnection::flush(Side to) {
    Backlog& backlog = backlog_to(to);
    if (!backlog.empty()) {
        backlog.sent += socket_of(to).try_send(backlog.bytes.data() + backlog.sent, backlog.bytes.size() - backlog.sent);
        if (!backlog.empty()) return false;
        // An idle tunnel keeps no buffer.
        std::string().swap(backlog.bytes);
        backlog.sent = 0;
    }
    return pipe_to(to).flush(socket_of(to));
}

void BridgeConnection::pump(Side from) {
    // A plain exchange has to be followed to find its end, so it goes through the buffer. A
    // tunnel, or an answer that has switched protocols, has no such end and uses the pipe.
    if (answer_ && !answer_->upgraded()) return pump_message(from);
    const Side to = other(from);
    if (pipe_to(to).forward(socket_of(from), socket_of(to), host_.scratch(), BUFFER_SIZE) ==
        platform::TunnelPipe::Moved::Closed) {
        begin_closing();
    }
}

// A plain request and its answer pass through the bridge's buffer, each up to its end.
void BridgeConnection::pump_message(Side from) {
    char* buffer = host_.scratch();
    const std::optional<std::size_t> got = socket_of(from).try_receive(buffer, BUFFER_SIZE);
    if (!got) return;
    if (from == Side::Upstream) return pass_answer(std::string_view(buffer, *got), *got == 0);
    // A browser that closes ends the exchange: from here on no more of the answer is read.
    if (*got == 0) return begin_closing();
    // Bytes after the request's end (a pipelined request) are read and dropped: the connection
    // ends with the answer, and the browser sends its next request on a new one.
    send_or_hold(Side::Upstream, std::string_view(buffer, request_body_.take(std::string_view(buffer, *got))));
}

void BridgeConnection::send_or_hold(Side to, std::string_view bytes) {
    // Sends straight from the caller's buffer and copies only the rest, because the scratch buffer
    // lasts for one event. If 600 of 1000 bytes go, 400 are held.
    const std::size_t sent = bytes.empty() ? 0 : socket_of(to).try_send(bytes.data(), bytes.size());
    if (sent < bytes.size()) backlog_to(to) = {std::string(bytes.substr(sent)), 0};
}

// Works in two stages: until the body begins, feed() turns the upstream's bytes into what the
// browser gets; after that the bytes pass as they are. An upstream that closes is reported by
// empty bytes with `closed` set.
void BridgeConnection::pass_answer(std::string_view bytes, bool closed) {
    if (answer_->in_body()) {
        // The body passes unchanged: straight from the buffer, up to its end.
        send_or_hold(Side::Browser, bytes.substr(0, answer_->body_bytes(bytes)));
        if (closed || answer_->complete()) begin_closing();
        return update_interest();
    }
    std::string out = closed ? answer_->take_pending() : std::string();
    try {
        answer_->feed(bytes, out);
    } catch (const ProxyRequestError&) {
        return finish();  // a malformed body: its head has gone, the browser sees the cut
    } catch (const ProxyBridgeError& error) {
        return answer(bad_gateway_response(error.what()));
    }
    to_browser_ = {std::move(out), 0};
    flush(Side::Browser);
    if (closed || answer_->complete()) begin_closing();
    update_interest();
}

void BridgeConnection::begin_closing() {
    // Set first, so that update_interest() stops watching for reads even if bytes still wait.
    phase_ = Phase::Closing;
    if (!pending(Side::Browser) && !pending(Side::Upstream)) return finish();
    // What is on its way still goes, within a bounded time.
    deadline_in(UPSTREAM_TIMEOUT);
}

void BridgeConnection::update_interest() {
    if (phase_ == Phase::Relay) {
        // A side with bytes waiting is watched for writing, and the opposite side is not read
        // meanwhile. If only the browser is slow, it is watched for both and the upstream for
        // nothing.
        const bool to_browser = pending(Side::Browser), to_upstream = pending(Side::Upstream);
        set_interest(Side::Browser, (to_upstream ? WATCH_NONE : WATCH_READ) | (to_browser ? WATCH_WRITE : WATCH_NONE));
        set_interest(Side::Upstream, (to_browser ? WATCH_NONE : WATCH_READ) | (to_upstream ? WATCH_WRITE : WATCH_NONE));
    } else if (phase_ == Phase::Closing || phase_ == Phase::Answering) {
        set_interest(Side::Browser, pending(Side::Browser) ? WATCH_WRITE : WATCH_NONE);
        // answer() may already have closed the upstream, and a closed socket must not be watched.
        if (upstream_.valid()) set_interest(Side::Upstream, pending(Side::Upstream) ? WATCH_WRITE : WATCH_NONE);
    }
}

void BridgeConnection::answer(const std::string& response) {
    drop_upstream();
    handshake_.reset();
    // Bytes left here would count as pending, and the Answering phase ends only when neither side
    // has any.
    to_upstream_ = {};
    phase_ = Phase::Answering;
    to_browser_ = {response, 0};
    // Most responses need no further event if the socket takes them whole; the watch and the
    // deadline are for a remainder.
    if (flush(Side::Browser)) return finish();
    set_interest(Side::Browser, WATCH_WRITE);
    deadline_in(UPSTREAM_TIMEOUT);
}

void BridgeConnection::on_deadline() noexcept {
    try {
        switch (phase_) {
            case Phase::Head: return answer(bad_gateway_response("recv: timed out"));
            case Phase::Resolving:
                return answer(bad_gateway_response("cannot resolve " + host_.upstream().host + ": timed out",
                                                   UpstreamFault::Timeout));
            case Phase::Connecting:
                // A timeout counts as one failed address, so the remaining ones still get their
                // turn.
                connect_failed(platform::SocketError("connect: timed out", true));
                return try_next_address();
            case Phase::Handshake: return answer(bad_gateway_response("recv: timed out", UpstreamFault::Timeout));
            case Phase::Relay: return;
            case Phase::Answering:
            case Phase::Closing: return finish();
            case Phase::Finished: return;
        }
    } catch (...) {
        finish();
    }
}

void BridgeConnection::drop_upstream() noexcept {
    // Unwatching needs the socket while it is still open, so it precedes the close. Resetting the
    // flag and the interest makes the next socket count as new.
    if (upstream_added_) host_.unwatch(upstream_);
    upstream_added_ = false;
    interest_[static_cast<int>(Side::Upstream)] = WATCH_NONE;
    upstream_.close();
}

// The agent's descriptors are its own (close-on-exec, no child): closing ends each connection,
// with no shutdown first, which would fail anyway on one the peer has reset.
void BridgeConnection::finish() noexcept {
    // Several paths may end the same connection, the destructor among them; the phase turns later
    // calls into no-ops.
    if (phase_ == Phase::Finished) return;
    if (browser_.valid()) {
        host_.unwatch(browser_);
        browser_.close();
    }
    drop_upstream();
    clear_deadline();
    phase_ = Phase::Finished;
}

}  // namespace bexlor::proxy
