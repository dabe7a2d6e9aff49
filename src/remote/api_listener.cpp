/*
 * Serves an HTTP API and DevTools WebSocket relays on the loopback address, with one thread
 * running all connection handlers. A new connection waits in a bounded list for its single
 * request, which then goes to the `handle` hook or, for a DevTools path, turns the socket into a
 * relay to a channel. Answers and channel messages can come from other threads, so they are posted
 * to that one thread and connection state needs no lock. Pending handlers hold shared pointers to
 * their connection, which keeps it alive between steps. Shutdown stops and joins the thread before
 * it detaches the relays.
 */
#include "remote/api_listener.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <set>

// Boost 1.74's coroutine header uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "core/app_logging.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"

namespace bexlor::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds WRITE_DEADLINE{10};
// After an answer, what the client still sends is read away for this long, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LINGER{2};
// How far a client that does not read may fall behind the browser before it is dropped.
constexpr std::size_t MAX_QUEUED_TO_CLIENT = 256 * 1024 * 1024;
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
constexpr std::string_view DEVTOOLS_PREFIX = "/devtools/";

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

app::Logger& listener_log() { return app::get_logger("bexlor"); }

// The unsigned char matters: std::tolower is undefined for negative values, which a plain char
// above 127 can have.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Beast keeps its HTTP errors in one category, reached here through one of its members. The two
// exceptions belong to it as well but mean that the client left, so there is nobody to answer.
bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

// Asio opens its sockets without close-on-exec; no child of Bexlor may hold them.
template <typename Socket>
void keep_from_children([[maybe_unused]] Socket& socket) {
#ifndef _WIN32
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

}  // namespace

class HttpConnection;
class DevToolsConnection;

// Connections refer to Core directly, because their handlers run only while its io_context does.
// Callbacks handed outside hold it weakly, so a late answer finds it gone instead of keeping it
// alive.
struct ApiListener::Core : std::enable_shared_from_this<ApiListener::Core> {
    explicit Core(ApiListenerHooks given) : hooks(std::move(given)) {}

    // Declared first, hence destroyed last: the acceptor and the timer are built on it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    ApiListenerHooks hooks;
    int port = 0;
    platform::PeerOwnerLookup owners;
    /// Connections still waiting for their request, oldest first.
    std::list<std::weak_ptr<HttpConnection>> waiting;
    /// Requests with the router, until they are answered.
    std::set<std::shared_ptr<HttpConnection>> answering;
    // Kept so that the destructor can detach relays that are still joined to a channel.
    std::list<std::weak_ptr<DevToolsConnection>> relays;

    void accept();
    void admit(tcp::socket socket);
    void evict_oldest();
    // The port is part of the match: with port 8080, LOCALHOST:8080 is accepted and a bare
    // localhost is not.
    bool own_host(std::string_view host) const {
        const std::string given = lower(host);
        const std::string suffix = ":" + std::to_string(port);
        return given == "127.0.0.1" + suffix || given == "localhost" + suffix;
    }
};

/// One automation client's WebSocket, joined to a profile's DevTools channel.
class DevToolsConnection : public std::enable_shared_from_this<DevToolsConnection> {
public:
    DevToolsConnection(std::weak_ptr<ApiListener::Core> core, beast::tcp_stream stream,
                       std::shared_ptr<launch::DevToolsChannel> channel)
        : core_(std::move(core)), ws_(std::move(stream)), channel_(std::move(channel)) {}

    void start(http::request<http::string_body> request);
    /// The channel forgets this client; nothing is delivered to it afterwards.
    void leave_channel() {
        // The id is zeroed before detach() is called, so a second call does nothing.
        if (client_ != 0) channel_->detach(std::exchange(client_, 0));
    }
    void queue(std::string message);
    // May run more than once: closing the socket fails the pending read and write, and their
    // handlers come here again.
    void finish() {
        leave_channel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void read();
    void write_next();

    std::weak_ptr<ApiListener::Core> core_;
    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<launch::DevToolsChannel> channel_;
    // 0 before the channel has accepted this client and after it has left.
    std::uint64_t client_ = 0;
    beast::flat_buffer buffer_;
    std::deque<std::string> outgoing_;
    // Bytes in `outgoing_`, the message being written included.
    std::size_t queued_ = 0;
};

namespace {

platform::SocketAddress socket_address(const tcp::endpoint& endpoint) {
    platform::SocketAddress address;
    address.length = static_cast<int>(endpoint.size());
    // The copy is bounded by both sizes, so an endpoint larger than the array cannot write past
    // it.
    std::memcpy(address.bytes.data(), endpoint.data(), std::min<std::size_t>(endpoint.size(), address.bytes.size()));
    return address;
}

/// Both ends as the system gave them at accept(); an end that cannot be read leaves the owner
/// unknown, which refuses the peer.
platform::ConnectionEnds connection_ends(const tcp::socket& socket) {
    boost::system::error_code ignored;
    return {socket_address(socket.local_endpoint(ignored)), socket_address(socket.remote_endpoint(ignored))};
}

/// What the channel holds of a client: its messages are handed to the listener's thread.
class RelayPeer final : public launch::DevToolsClient {
public:
    RelayPeer(std::weak_ptr<ApiListener::Core> core, std::weak_ptr<DevToolsConnection> connection)
        : core_(std::move(core)), connection_(std::move(connection)) {}

    void deliver(std::string message) override {
        post([message = std::move(message)](DevToolsConnection& connection) mutable { connection.queue(std::move(message)); });
    }
    void end() override {
        post([](DevToolsConnection& connection) { connection.finish(); });
    }

private:
    template <typename Work>
    void post(Work work) {
        // Core is held only for this call: a handler stored in its io_context that owned it would
        // keep it alive in a circle. The connection does travel with the handler, so it still
        // exists when the work runs.
        const std::shared_ptr<ApiListener::Core> core = core_.lock();
        std::shared_ptr<DevToolsConnection> connection = connection_.lock();
        if (!core || !connection) return;
        asio::post(core->io, [connection = std::move(connection), work = std::move(work)]() mutable { work(*connection); });
    }

    std::weak_ptr<ApiListener::Core> core_;
    std::weak_ptr<DevToolsConnection> connection_;
};

}  // namespace

void DevToolsConnection::start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(MAX_DEVTOOLS_MESSAGE);
    // The upgrade request has already been read from the socket, so it is passed in instead of
    // being awaited.
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->finish();
        // The channel may deliver from another thread before attach() returns. That work is posted
        // and cannot run until this handler ends, by which time `client_` is set.
        self->client_ = self->channel_->attach(std::make_shared<RelayPeer>(self->core_, self->weak_from_this()));
        // Without an id no read starts, so no pending operation keeps this relay alive.
        if (self->client_ != 0) self->read();
    });
}

void DevToolsConnection::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::message_too_big) listener_log().warning("devtools_client_dropped reason=too_big");
            return self->finish();
        }
        const std::string message = beast::buffers_to_string(self->buffer_.data());
        // A read appends to the buffer; without this the next message would arrive glued to this
        // one.
        self->buffer_.consume(self->buffer_.size());
        // The client may have been detached while the read was pending, for example by queue()
        // over its limit.
        if (self->client_ == 0) return self->finish();
        if (!self->channel_->send(self->client_, message)) {
            listener_log().warning("devtools_client_dropped reason=not_a_command bytes=%s", message.size());
            return self->finish();
        }
        self->read();
    });
}

void DevToolsConnection::queue(std::string message) {
    // A message posted before the client left can still arrive here.
    if (client_ == 0) return;
    if (queued_ + message.size() > MAX_QUEUED_TO_CLIENT) {
        listener_log().warning("devtools_client_dropped reason=not_reading");
        return finish();
    }
    queued_ += message.size();
    outgoing_.push_back(std::move(message));
    // A WebSocket stream allows one write at a time. A size of 1 means that none is running;
    // otherwise the handler of the running write takes the next message.
    if (outgoing_.size() == 1) write_next();
}

void DevToolsConnection::write_next() {
    ws_.text(true);
    // The write refers to the bytes of the front message, so that stays in the queue until the
    // handler runs. Adding at the back of a deque does not move it.
    ws_.async_write(asio::buffer(outgoing_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->finish();
        self->queued_ -= self->outgoing_.front().size();
        self->outgoing_.pop_front();
        if (!self->outgoing_.empty()) self->write_next();
    });
}

/// One request on a connection of its own.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(ApiListener::Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

    // `place` is this connection's own entry in the waiting list; other entries may come and go
    // without making it invalid.
    void start(std::list<std::weak_ptr<HttpConnection>>::iterator place) {
        place_ = place;
        waiting_ = true;
        parser_.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
        parser_.body_limit(MAX_BODY_BYTES);
        // One deadline for the whole request, body included, as a single read takes both.
        stream_.expires_after(HEAD_DEADLINE);
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }
    /// Closed to make room: the list no longer holds it.
    void evict() {
        // The aborted read still ends in on_read(), which would otherwise erase `place_` after its
        // entry is gone.
        waiting_ = false;
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }
    void respond(const HttpResponse& answer);

private:
    void on_read(beast::error_code ec);
    void route();
    void upgrade();
    void linger();
    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        // This may drop the set's reference to the connection; the handlers that call here hold
        // one of their own.
        core_.answering.erase(shared_from_this());
    }

    ApiListener::Core& core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> response_;
    std::list<std::weak_ptr<HttpConnection>>::iterator place_;
    // True exactly while `place_` may be used.
    bool waiting_ = false;
    char drain_[4096] = {};
};

void HttpConnection::on_read(beast::error_code ec) {
    // Leaves the list whatever the outcome, so that making room for others cannot close a
    // connection that is being answered.
    if (waiting_) {
        core_.waiting.erase(place_);
        waiting_ = false;
    }
    // Both limit errors share the category that is_parse_error() tests, so they come first;
    // otherwise they would be answered with 400.
    if (ec == http::error::header_limit) {
        return respond(error_response(431, "bad_request", "Неверный запрос: слишком длинный заголовок."));
    }
    if (ec == http::error::body_limit) {
        return respond(error_response(413, "body_too_large", "Неверный запрос: слишком большое тело."));
    }
    if (ec && is_parse_error(ec)) return respond(error_response(400, "bad_request", "Неверный запрос: " + ec.message()));
    if (ec) return close();  // the client left, or its head did not come in time
    // The handler may take its time with the answer. A relay needs this too: the WebSocket layer
    // has its own time-outs, and the stream's must be off beneath them.
    stream_.expires_never();

    const auto& request = parser_.get();
    // A page of another site that resolved its own name to 127.0.0.1 sends that name.
    if (request.count(http::field::host) != 1 || !core_.own_host(view(request[http::field::host]))) {
        return respond(error_response(403, "forbidden_host", "Запрос принят только по адресу 127.0.0.1 или localhost этого порта."));
    }
    if (websocket::is_upgrade(request) && view(request.target()).starts_with(DEVTOOLS_PREFIX)) return upgrade();
    route();
}

void HttpConnection::route() {
    auto& request = parser_.get();
    HttpRequest converted;
    converted.method = std::string(view(request.method_string()));
    const std::string target(view(request.target()));
    // Without a question mark find() gives npos and the whole target is kept.
    converted.target = target.substr(0, target.find('?'));
    for (const auto& field : request) {
        const std::string name = lower(view(field.name_string()));
        // Names are compared in lower case, so Authorization and authorization count as a repeat.
        // Of other repeated headers the last value stays.
        if (converted.headers.count(name) != 0 && (name == "authorization" || name == "content-length")) {
            return respond(error_response(400, "bad_request", "Неверный запрос: заголовок " + name + " повторён."));
        }
        converted.headers[name] = std::string(view(field.value()));
    }
    converted.body = std::move(request.body());
    // No socket operation is pending while the request is being handled and the callback holds
    // only a weak pointer, so this entry is what keeps the connection alive.
    core_.answering.insert(shared_from_this());
    core_.hooks.handle(std::move(converted), [core = core_.weak_from_this(),
                                              self = weak_from_this()](HttpResponse answer) {
        const std::shared_ptr<ApiListener::Core> alive = core.lock();
        if (!alive) return;
        // Brings the answer to the listener's thread, whichever thread it was given on.
        asio::post(alive->io, [self, answer = std::move(answer)] {
            if (const auto connection = self.lock()) connection->respond(answer);
        });
    });
}

void HttpConnection::upgrade() {
    std::string path(view(parser_.get().target()));
    // For /devtools/a/b?x=1 the question mark is at 13 and the prefix takes 10, which leaves three
    // characters: a/b. Without a question mark the count is far larger than the string, and
    // substr() stops at its end.
    path = path.substr(DEVTOOLS_PREFIX.size(), path.find('?') - DEVTOOLS_PREFIX.size());
    // The owner first: another user learns nothing, not even whether a secret was right.
    const platform::PeerOwner owner = core_.owners.owner_of(connection_ends(stream_.socket()));
    if (!owner.same_user) {
        listener_log().warning("devtools_refused peer=%s", owner.description);
        return respond(error_response(403, "forbidden_user", "DevTools доступен только пользователю, запустившему Bexlor."));
    }
    std::shared_ptr<launch::DevToolsChannel> channel;
    const std::size_t slash = path.find('/');
    // Exactly two parts are accepted. With a/b the hook gets a and b; a alone or a/b/c gets the
    // same 401 as a pair the hook does not know.
    if (slash != std::string::npos && path.find('/', slash + 1) == std::string::npos) {
        channel = core_.hooks.devtools(path.substr(0, slash), path.substr(slash + 1));
    }
    if (!channel) {
        return respond(error_response(401, "unauthorized", "Адрес DevTools неверен или устарел: запросите новый через API."));
    }
    // The socket now belongs to the relay. This connection was never put in `answering`, so it
    // ends when the read handler that led here returns.
    auto relay = std::make_shared<DevToolsConnection>(core_.weak_from_this(), std::move(stream_), std::move(channel));
    // Entries of finished relays are dropped here, or the list would grow with each client.
    core_.relays.remove_if([](const std::weak_ptr<DevToolsConnection>& known) { return known.expired(); });
    core_.relays.push_back(relay);
    relay->start(parser_.release());
}

void HttpConnection::respond(const HttpResponse& answer) {
    // A member, not a local: the write refers to it until its handler runs.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::content_type, "application/json; charset=utf-8");
    response_.set(http::field::cache_control, "no-store");
    if (answer.status == 401) response_.set(http::field::www_authenticate, "Bearer");
    response_.keep_alive(false);
    response_.body() = answer.body;
    // Sets Content-Length from the body, so the body must be in place first.
    response_.prepare_payload();
    stream_.expires_after(WRITE_DEADLINE);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        beast::error_code ignored;
        // Ends only the sending side: the client sees the end of the answer while its remaining
        // bytes can still be read.
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->stream_.expires_after(LINGER);
        self->linger();
    });
}

void HttpConnection::linger() {
    // The deadline set in respond() is not renewed between reads, so a client that keeps sending
    // cannot hold the connection past it.
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->linger();
    });
}

// `waiting` must not be empty. The entry goes first, and evict() then tells the connection that
// its place is no longer valid.
void ApiListener::Core::evict_oldest() {
    const std::shared_ptr<HttpConnection> oldest = waiting.front().lock();
    waiting.pop_front();
    if (oldest) oldest->evict();
}

void ApiListener::Core::admit(tcp::socket socket) {
    keep_from_children(socket);
    while (waiting.size() >= MAX_WAITING_CONNECTIONS) evict_oldest();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
    // The entry must exist before start(), which is given its position.
    waiting.push_back(connection);
    connection->start(std::prev(waiting.end()));
}

void ApiListener::Core::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor ends the chain of accepts here.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: one waiting connection makes room.
            listener_log().warning("automation_api_accept_failed error=%s", ec.message());
            if (!waiting.empty()) evict_oldest();
            // An immediate retry would likely fail in the same way and keep the thread spinning.
            retry.expires_after(ACCEPT_RETRY);
            retry.async_wait([this](beast::error_code waited) {
                if (!waited) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

ApiListener::ApiListener(ApiListenerHooks hooks) : core_(std::make_shared<Core>(std::move(hooks))) {}

ApiListener::~ApiListener() {
    if (thread_.joinable()) {
        // Handlers still queued do not run any more. The join has to precede the loop below, since
        // the relays are used without a lock.
        core_->io.stop();
        thread_.join();
    }
    // Once every client has left its channel, no browser thread reaches this listener.
    for (const auto& known : core_->relays) {
        if (const auto relay = known.lock()) relay->leave_channel();
    }
}

// Each step runs only if the ones before it succeeded, so `error` describes the first failure. The
// thread starts only on success, which the destructor sees from joinable().
bool ApiListener::listen(int port, std::string& error) {
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = core_->acceptor;
    acceptor.open(at.protocol(), ec);
    if (!ec) keep_from_children(acceptor);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        beast::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    // Read back from the socket, so port 0 yields the one the system chose. It is set before the
    // thread starts, because own_host() compares against it.
    port_ = core_->port = acceptor.local_endpoint().port();
    // The first accept must be pending before run(), which returns at once when it has no work.
    core_->accept();
    thread_ = std::thread([core = core_.get()] {
        for (;;) {
            try {
                core->io.run();
                return;
            } catch (const std::exception&) {
                // An exception from a handler leaves run() but does not stop the io_context, so
                // the loop enters it again and the other connections go on.
                listener_log().exception("automation_api_handler_failed");
            }
        }
    });
    return true;
}

}  // namespace bexlor::remote
