/*
 * Implements Socket over Winsock, turning system failures into SocketError through fail(). A
 * blocking connection runs through resolve(), then per address start_connect(), a poll and
 * finish_connect(), after which connect_address() makes the socket blocking again. An event loop
 * can take the same start_connect() and finish_connect() steps itself and go on with the try_
 * calls, which report "not now" as a value instead of waiting. Winsock is started on demand by the
 * calls that create sockets or look up names, so the remaining methods count on one of those
 * having run.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/socket.h"
#include "platform/socket_addresses.h"
#include "platform/win_text.h"

namespace bexlor::platform {

namespace {

// The default argument reads the thread's last error at the call, so no other Winsock call may
// come between the failure and fail(). Callers that have already looked at the code pass it on.
[[noreturn]] void fail(const std::string& operation, int error = ::WSAGetLastError()) {
    const auto cause = error == WSAETIMEDOUT      ? SocketError::Cause::TimedOut
                       : error == WSAECONNREFUSED ? SocketError::Cause::Refused
                                                  : SocketError::Cause::Other;
    throw SocketError(operation + ": " + win::error_text(static_cast<DWORD>(error)), cause);
}

void start_winsock() {
    // When the start fails, the exception leaves the flag unset and the next caller tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before
        // Winsock has started.
        if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) fail("WSAStartup", rc);
    });
}

// Handles pass between Socket and Winsock without conversion, and INVALID is compared with what
// the system returns, so both must match exactly.
static_assert(std::is_same_v<SOCKET, Socket::Native> && INVALID_SOCKET == Socket::INVALID);

SOCKET handle_of(const Socket& socket) { return socket.native(); }

// The overlapped flag matches what plain socket() gives, and the time-outs that set_timeout() sets
// depend on it. Winsock must already be started.
Socket make_socket(int family, int type, int protocol) {
    // Not inheritable, so children started meanwhile hold no copy of a connection.
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) fail("socket");
    return Socket(s);
}

// Sends small writes at once instead of holding them back to be merged. The result is ignored
// because a connection works without the option.
void set_no_delay(SOCKET s) {
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// WSAPoll takes a negative time as "wait for ever", so a deadline already passed must become 0: -5
// ms gives 0. At the other end 30 days, 2,592,000,000 ms, is cut to 2,147,483,647, the most an int
// holds.
int poll_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<long long>(timeout.count(), 0, 0x7fffffff));
}

// Connects one address within `timeout`, leaving the socket blocking.
Socket connect_address(const SocketAddress& address, std::chrono::milliseconds timeout) {
    Socket socket = Socket::start_connect(address);
    // A connect that succeeds makes the socket writable; finish_connect() then tells success from
    // failure.
    WSAPOLLFD pfd{handle_of(socket), POLLOUT, 0};
    const int rc = ::WSAPoll(&pfd, 1, poll_ms(timeout));
    if (rc < 0) fail("poll");
    if (rc == 0) throw SocketError("connect: timed out", true);
    socket.finish_connect();
    // receive() and send_all() treat "would block" as a failure, so the socket must be blocking
    // before it is handed out.
    u_long non_blocking = 0;
    ::ioctlsocket(handle_of(socket), FIONBIO, &non_blocking);
    return socket;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // On self-assignment close() would destroy the very handle that is to be kept.
    if (this != &other) {
        close();
        timeout_ms_ = other.timeout_ms_;
        native_ = other.release();
    }
    return *this;
}

// Gives up ownership: the caller must now close the handle, and this object's close() does
// nothing.
Socket::Native Socket::release() noexcept {
    Native native = native_;
    native_ = INVALID;
    return native;
}

void Socket::close() noexcept {
    if (valid()) {
        ::closesocket(native_);
        // Makes a second close() harmless; the system may already have given the same handle value
        // to another socket.
        native_ = INVALID;
    }
}

Socket Socket::listen_loopback(int backlog) {
    start_winsock();
    Socket socket = make_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Windows lets SO_REUSEADDR steal a port in use; exclusive use is its safe equivalent.
    BOOL one = TRUE;
    if (::setsockopt(handle_of(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                     sizeof one) != 0) {
        fail("setsockopt");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which local_port() reads back after the bind.
    address.sin_port = 0;
    if (::bind(handle_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(handle_of(socket), backlog) != 0) fail("listen");
    return socket;
}

int Socket::local_port() const {
    // Large enough for either family; ss_family then tells which layout was filled in.
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(handle_of(*this), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    // Ports are stored high byte first: 8080 is 1F 90, which a little-endian machine would read as
    // 36895 without ntohs.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

SocketAddress Socket::local_address() const {
    SocketAddress address;
    int length = static_cast<int>(address.bytes.size());
    if (::getsockname(handle_of(*this), reinterpret_cast<sockaddr*>(address.bytes.data()), &length) != 0) {
        fail("getsockname");
    }
    // The buffer may be larger than the address, so the length the system reported is kept with
    // it.
    address.length = length;
    return address;
}

// An empty result means no connection this time, either because the time ran out or because the
// waiting one vanished before it was taken. Callers that want a connection ask again.
std::optional<Socket> Socket::accept(std::chrono::milliseconds timeout) {
    WSAPOLLFD pfd{handle_of(*this), POLLRDNORM, 0};
    int rc = ::WSAPoll(&pfd, 1, poll_ms(timeout));
    if (rc < 0) fail("poll");
    if (rc == 0) return std::nullopt;
    // WSAPoll reports a bad handle through revents and still counts it as ready, so it has to be
    // checked apart from rc.
    if (pfd.revents & POLLNVAL) fail("accept", WSAENOTSOCK);
    SOCKET s = ::accept(handle_of(*this), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) return std::nullopt;
        // Running out of handles or buffers gets its own cause, so a caller can tell it from a
        // broken listener.
        if (error == WSAEMFILE || error == WSAENOBUFS) {
            throw SocketError("accept: " + win::error_text(static_cast<DWORD>(error)),
                              SocketError::Cause::OutOfResources);
        }
        fail("accept", error);
    }
    Socket accepted(static_cast<Native>(s));
    set_no_delay(s);
    return accepted;
}

// A Windows listener cannot stop listening without being closed, which belongs to its owner;
// a waiting accept() returns at its next time-out, when the owner sees the stop request.
void Socket::stop_listening() noexcept {}

// The timeout limits each attempt, not the whole call: every address given to the lambda gets the
// full time, and the name lookup in resolve() is not covered.
Socket Socket::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    return connect_first(host, port, resolve(host, port),
                         [timeout](const SocketAddress& address) { return connect_address(address, timeout); });
}

void Socket::set_timeout(std::optional<std::chrono::milliseconds> timeout) {
    // Winsock reads 0 as "no time-out", so that value stands for an empty optional, and a
    // requested 0 ms is raised to 1 ms.
    DWORD value = timeout ? static_cast<DWORD>(std::max<long long>(timeout->count(), 1)) : 0;
    if (::setsockopt(handle_of(*this), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0 ||
        ::setsockopt(handle_of(*this), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
        fail("setsockopt");
    }
}

// Returns what one recv() gives, which may be less than `size`; 0 means the peer has closed its
// side, or that `size` was 0.
std::size_t Socket::receive(void* buffer, std::size_t size) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
    int got = ::recv(handle_of(*this), static_cast<char*>(buffer), chunk, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    int error = ::WSAGetLastError();
    if (error == WSAETIMEDOUT) throw SocketError("recv: timed out", true);
    fail("recv", error);
}

// Loops because send() may take only part of the data. After an exception some bytes may already
// have gone out and their number is lost, so the same data cannot simply be sent again.
void Socket::send_all(const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // Winsock counts in int: 3,000,000,000 bytes are offered as 2,147,483,647 first and, if
        // all are taken, 852,516,353 next.
        int chunk = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
        int sent = ::send(handle_of(*this), next, chunk, 0);
        if (sent == SOCKET_ERROR) {
            int error = ::WSAGetLastError();
            if (error == WSAETIMEDOUT) throw SocketError("send: timed out", true);
            fail("send", error);
        }
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Ends both directions but keeps the handle, which close() must still free.
void Socket::shutdown_both() noexcept {
    if (valid()) ::shutdown(handle_of(*this), SD_BOTH);
}

std::vector<SocketAddress> Socket::resolve(const std::string& host, int port) {
    start_winsock();
    const addrinfo hints = stream_hints<addrinfo>();
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // getaddrinfo returns its error code, and on Windows that is an ordinary system error that
    // win::error_text() can be given.
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        throw SocketError("cannot resolve " + host + ": " + win::error_text(static_cast<DWORD>(rc)));
    }
    // Frees the list even when copy_addresses() throws.
    std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> guard(found, ::freeaddrinfo);
    return copy_addresses(found, host);
}

// Returns while the attempt may still be running. The caller waits until the socket is writable
// and then calls finish_connect(); the socket stays non-blocking.
Socket Socket::start_connect(const SocketAddress& address) {
    start_winsock();
    const auto* raw = reinterpret_cast<const sockaddr*>(address.bytes.data());
    Socket socket = make_socket(raw->sa_family, SOCK_STREAM, IPPROTO_TCP);
    socket.set_nonblocking();
    if (::connect(handle_of(socket), raw, address.length) != 0) {
        const int error = ::WSAGetLastError();
        // WSAEWOULDBLOCK is the usual answer here: the attempt has begun and goes on in the
        // background.
        if (error != WSAEWOULDBLOCK) fail("connect", error);
    }
    set_no_delay(handle_of(socket));
    return socket;
}

// Call this only once the attempt has ended: a socket still connecting has no peer yet and would
// be reported as refused.
void Socket::finish_connect() {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(handle_of(*this), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        fail("getsockopt");
    }
    if (error != 0) fail("connect", error);
    // WSAPoll may report a refused connect as a hang-up while SO_ERROR stays 0: a socket that
    // has no peer once the attempt has ended was refused.
    sockaddr_storage peer{};
    int peer_length = sizeof peer;
    if (::getpeername(handle_of(*this), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        fail("connect", WSAECONNREFUSED);
    }
}

void Socket::set_nonblocking() {
    u_long non_blocking = 1;
    if (::ioctlsocket(handle_of(*this), FIONBIO, &non_blocking) != 0) fail("ioctlsocket");
}

// Unlike accept(), this skips connections that were reset while queued, so an empty result means
// the queue is drained. The listener must be non-blocking, or the call waits.
std::optional<Socket> Socket::try_accept(SocketAddress* peer) {
    for (;;) {
        // Set anew on each pass, since accept() takes the buffer size from it and writes the
        // address size back.
        int length = peer ? static_cast<int>(peer->bytes.size()) : 0;
        SOCKET s = ::accept(handle_of(*this), peer ? reinterpret_cast<sockaddr*>(peer->bytes.data()) : nullptr,
                            peer ? &length : nullptr);
        if (s != INVALID_SOCKET) {
            if (peer) peer->length = length;
            Socket accepted(static_cast<Native>(s));
            accepted.set_nonblocking();
            set_no_delay(s);
            return accepted;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAECONNRESET || error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return std::nullopt;
        if (error == WSAEMFILE || error == WSAENOBUFS) {
            throw SocketError("accept: " + win::error_text(static_cast<DWORD>(error)), SocketError::Cause::OutOfResources);
        }
        fail("accept", error);
    }
}

// An empty result means nothing has arrived yet, while 0 means the peer has closed its side;
// callers must keep the two apart.
std::optional<std::size_t> Socket::try_receive(void* buffer, std::size_t size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
    const int got = ::recv(handle_of(*this), static_cast<char*>(buffer), chunk, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return std::nullopt;
    fail("recv", error);
}

// May take only part of the data, and returns 0 when the send buffer is full. The caller keeps the
// rest and tries again once the socket is writable.
std::size_t Socket::try_send(const void* data, std::size_t size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 0x7fffffff));
    const int sent = ::send(handle_of(*this), static_cast<const char*>(data), chunk, 0);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return 0;
    fail("send", error);
}

// When the time runs out no revents are set, so all three flags come back false.
PairReadiness wait_readable(const Socket& first, const Socket& second, std::chrono::milliseconds timeout) {
    WSAPOLLFD fds[2] = {{handle_of(first), POLLRDNORM | POLLRDBAND, 0}, {handle_of(second), POLLRDNORM | POLLRDBAND, 0}};
    if (::WSAPoll(fds, 2, poll_ms(timeout)) < 0) fail("poll");
    PairReadiness ready;
    // POLLERR and POLLNVAL are reported without being asked for; POLLRDBAND, out-of-band data, has
    // to be requested above. The flag does not say which socket raised it.
    constexpr SHORT EXCEPTIONAL = POLLRDBAND | POLLERR | POLLNVAL;
    ready.exceptional = ((fds[0].revents | fds[1].revents) & EXCEPTIONAL) != 0;
    // A peer that hung up reads as readable: its receive returns 0.
    ready.first_readable = (fds[0].revents & (POLLRDNORM | POLLHUP)) != 0;
    ready.second_readable = (fds[1].revents & (POLLRDNORM | POLLHUP)) != 0;
    return ready;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(const std::string& text) {
    std::array<std::uint8_t, 4> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// "::1" gives fifteen zero bytes followed by a 1.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool is_connection_refused(long system_error) noexcept { return system_error == WSAECONNREFUSED; }

// Windows sockets are not limited by a per-process descriptor table.
void raise_open_file_limit() noexcept {}

}  // namespace bexlor::platform
