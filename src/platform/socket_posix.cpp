/*
 * Implements the sockets on POSIX calls, with poll() doing the timed waits. A blocking-style
 * connect is built from the non-blocking one: resolve() lists the addresses, start_connect()
 * begins an attempt, poll() waits for it, finish_connect() reads the outcome and the socket is
 * then set back to blocking. Failed calls mostly go through fail(), which turns errno into a
 * SocketError with a cause. A Socket takes ownership of each new descriptor at once, so a throw on
 * any later step closes it.
 */
#include "platform/socket.h"
#include "platform/socket_posix_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

// Its templates use the system's socket names included above.
#include "platform/socket_addresses.h"

namespace bexlor::platform {

namespace {

using posix_os::error_text;

// The default argument reads errno at the call, so nothing that may change errno should run
// between the failed system call and this one. Callers that treat EAGAIN as "not ready" must test
// for it first, because here it becomes TimedOut.
[[noreturn]] void fail(const std::string& operation, int error = errno) {
    const auto cause = error == EAGAIN || error == EWOULDBLOCK ? SocketError::Cause::TimedOut
                       : error == ECONNREFUSED                 ? SocketError::Cause::Refused
                                                               : SocketError::Cause::Other;
    throw SocketError(operation + ": " + error_text(error), cause);
}

// A write to a peer that has gone must fail with EPIPE, not end the process.
void prepare_process() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int fd_of(const Socket& socket) { return socket.native(); }

// Returns what poll() returns: 0 after a time-out, a negative value on error. A timeout_ms of -1
// waits without limit. A wait interrupted by a signal starts again with the full timeout_ms.
int poll_retrying(pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        int rc = ::poll(fds, count, timeout_ms);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

// Connects one address within `timeout`, leaving the socket blocking.
Socket connect_address(const SocketAddress& address, std::chrono::milliseconds timeout) {
    Socket socket = Socket::start_connect(address);
    pollfd pfd{fd_of(socket), POLLOUT, 0};
    const int rc = poll_retrying(&pfd, 1, static_cast<int>(timeout.count()));
    if (rc < 0) fail("poll");
    if (rc == 0) throw SocketError("connect: timed out", true);
    // Writable only means that the attempt has ended; a refused connect wakes poll() too, and this
    // call throws for it.
    socket.finish_connect();
    // A new socket has no other status flag to keep.
    if (::fcntl(fd_of(socket), F_SETFL, 0) != 0) fail("fcntl");
    return socket;
}

// Small writes (a head, an echo) go out at once.
Socket accepted_socket(int fd) {
    Socket accepted(fd);
    // Set per connection only where the listener does not hand the option on. The result is
    // ignored, since a connection without it still works.
    if (!posix_os::ACCEPT_INHERITS_NODELAY) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return accepted;
}

}  // namespace

// Closes the socket held so far, then takes over the other's descriptor and limit. Without the
// self-check, a self-move would close the very descriptor it is meant to keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        timeout_ms_ = other.timeout_ms_;
        native_ = other.release();
    }
    return *this;
}

// The caller must close the returned descriptor; this object becomes invalid and its destructor
// then does nothing.
Socket::Native Socket::release() noexcept {
    Native native = native_;
    native_ = INVALID;
    return native;
}

void Socket::close() noexcept {
    if (valid()) {
        ::close(native_);
        // The system reuses descriptor numbers, so a second close on the old number could hit an
        // unrelated file. Marking it invalid makes repeated calls harmless.
        native_ = INVALID;
    }
}

Socket Socket::listen_loopback(int backlog) {
    prepare_process();
    Socket socket(posix_os::open_socket(AF_INET, SOCK_STREAM, 0));
    if (!socket.valid()) fail("socket");
    int one = 1;
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt");
    // Where accepted sockets inherit TCP_NODELAY, setting it once on the listener saves a call per
    // connection; accepted_socket() relies on this.
    if (posix_os::ACCEPT_INHERITS_NODELAY &&
        ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        fail("setsockopt");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port in bind(); local_port() reads it back.
    address.sin_port = 0;
    if (::bind(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd_of(socket), backlog) != 0) fail("listen");
    return socket;
}

// The port is stored in network byte order: 8080 is 0x1F90, kept as the bytes 1F 90, which a
// little-endian machine would read as 0x901F without ntohs().
int Socket::local_port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_of(*this), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

SocketAddress Socket::local_address() const {
    SocketAddress address;
    // getsockname() takes the buffer's capacity in length and leaves the address's real size
    // there.
    auto length = static_cast<socklen_t>(address.bytes.size());
    if (::getsockname(fd_of(*this), reinterpret_cast<sockaddr*>(address.bytes.data()), &length) != 0) {
        fail("getsockname");
    }
    address.length = static_cast<int>(length);
    return address;
}

// Waits with poll() first, so that the time-out applies before a connection is taken. Both an
// elapsed wait and a connection that vanished give nullopt, so callers can simply call again.
std::optional<Socket> Socket::accept(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_of(*this), POLLIN, 0};
    int rc = poll_retrying(&pfd, 1, static_cast<int>(timeout.count()));
    if (rc < 0) fail("poll");
    if (rc == 0) return std::nullopt;
    int fd = posix_os::accept_socket(fd_of(*this));
    if (fd < 0) {
        // The connection may have gone between the wake-up and accept(); that is a time-out.
        if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) return std::nullopt;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            throw SocketError("accept: " + error_text(errno), SocketError::Cause::OutOfResources);
        }
        fail("accept");
    }
    return accepted_socket(fd);
}

void Socket::stop_listening() noexcept {
    if (valid()) posix_os::stop_listening(fd_of(*this));
}

// The limit holds per address and does not cover name resolution: with 5000 ms and three silent
// addresses, the attempts alone can take about 15 seconds.
Socket Socket::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    return connect_first(host, port, resolve(host, port),
                         [timeout](const SocketAddress& address) { return connect_address(address, timeout); });
}

// The limit is kept here and waited for with poll(): setting or clearing it costs no system
// call, and a receive whose bytes have already arrived costs no more than without a limit.
void Socket::set_timeout(std::optional<std::chrono::milliseconds> timeout) {
    using Count = std::chrono::milliseconds::rep;
    // Without a limit the value is -1, which poll() takes as endless. A negative duration becomes
    // 0 rather than being mistaken for that, and one above INT_MAX is cut to it.
    timeout_ms_ = timeout ? static_cast<int>(std::clamp<Count>(timeout->count(), 0, INT_MAX)) : -1;
}

namespace {

/// Waits until `fd` is ready for `events` or has failed; false when `timeout_ms` passed first.
bool wait_until_ready(int fd, short events, int timeout_ms) {
    pollfd pfd{fd, events, 0};
    const int rc = poll_retrying(&pfd, 1, timeout_ms);
    if (rc < 0) fail("poll");
    // An error or hang-up also counts as ready; the caller's next recv or send then reports it.
    return rc > 0;
}

}  // namespace

std::size_t Socket::receive(void* buffer, std::size_t size) {
    // With a limit, the call itself must not block, or poll() would never get to enforce the time.
    // MSG_DONTWAIT does this for one call and leaves the socket's own mode alone.
    const int flags = timeout_ms_ >= 0 ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t got = ::recv(fd_of(*this), buffer, size, flags);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // Without a limit the socket may still be non-blocking (the relay's splice needs it):
        // wait as a blocking receive would.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_until_ready(fd_of(*this), POLLIN, timeout_ms_)) continue;
            throw SocketError("recv: timed out", true);
        }
        fail("recv");
    }
}

// Repeats send() until nothing is left, since one call may take only part: if 65536 of 100000
// bytes fit, the next round starts at the remaining 34464. The limit applies to each wait for
// buffer space, not to the whole transfer. After an exception, some of the data may already have
// been sent.
void Socket::send_all(const void* data, std::size_t size) {
    const int flags = posix_os::SEND_FLAGS | (timeout_ms_ >= 0 ? MSG_DONTWAIT : 0);
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t sent = ::send(fd_of(*this), next, size, flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_until_ready(fd_of(*this), POLLOUT, timeout_ms_)) continue;
                throw SocketError("send: timed out", true);
            }
            fail("send");
        }
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// The descriptor stays open and owned; only close() gives it back.
void Socket::shutdown_both() noexcept {
    if (valid()) ::shutdown(fd_of(*this), SHUT_RDWR);
}

std::vector<SocketAddress> Socket::resolve(const std::string& host, int port) {
    prepare_process();
    const addrinfo hints = stream_hints<addrinfo>();
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means the reason is in errno; the other codes have their own texts.
        std::string text = rc == EAI_SYSTEM ? error_text(errno) : ::gai_strerror(rc);
        throw SocketError("cannot resolve " + host + ": " + text);
    }
    // Frees the resolver's list even when copy_addresses() throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
    return copy_addresses(found, host);
}

Socket Socket::start_connect(const SocketAddress& address) {
    prepare_process();
    const auto* raw = reinterpret_cast<const sockaddr*>(address.bytes.data());
    Socket socket(posix_os::open_socket(raw->sa_family, SOCK_STREAM, IPPROTO_TCP, true));
    if (!socket.valid()) fail("socket");
    // EINPROGRESS is the usual result of a non-blocking connect and means the attempt goes on.
    // Other errors, such as an unreachable network, are thrown here at once.
    if (::connect(fd_of(socket), raw, static_cast<socklen_t>(address.length)) != 0 && errno != EINPROGRESS) {
        fail("connect");
    }
    int one = 1;
    ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

// Call it once the socket is writable: a pending attempt has no error yet and would pass for a
// success. The connect's result comes from SO_ERROR, not errno, so it is handed to fail()
// explicitly.
void Socket::finish_connect() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_of(*this), SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail("getsockopt");
    if (error != 0) fail("connect", error);
}

void Socket::set_nonblocking() {
    // Reads the flags first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd_of(*this), F_GETFL);
    if (flags < 0 || ::fcntl(fd_of(*this), F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

std::optional<Socket> Socket::try_accept(SocketAddress* peer) {
    for (;;) {
        // Set anew on each round, because accept() overwrites the capacity with the size of the
        // address it wrote.
        auto length = static_cast<socklen_t>(peer ? peer->bytes.size() : 0);
        int fd = posix_os::accept_socket(fd_of(*this), true,
                                         peer ? reinterpret_cast<sockaddr*>(peer->bytes.data()) : nullptr,
                                         peer ? &length : nullptr);
        if (fd >= 0) {
            if (peer) peer->length = static_cast<int>(length);
            return accepted_socket(fd);
        }
        // A connection that was aborted while queued is skipped, as another may be waiting behind
        // it; accept() returns nullopt in that case instead.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            throw SocketError("accept: " + error_text(errno), SocketError::Cause::OutOfResources);
        }
        fail("accept");
    }
}

// Keeps two quiet outcomes apart: 0 is the end of the stream, nullopt means try again after the
// next readiness event.
std::optional<std::size_t> Socket::try_receive(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd_of(*this), buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        fail("recv");
    }
}

std::size_t Socket::try_send(const void* data, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(fd_of(*this), data, size, posix_os::SEND_FLAGS);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        // A full send buffer is no error: 0 tells the caller to keep the bytes until the socket is
        // writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail("send");
    }
}

// After a time-out all three fields stay false. POLLERR and POLLNVAL are reported by poll()
// without being asked for, so only POLLIN and POLLPRI are requested.
PairReadiness wait_readable(const Socket& first, const Socket& second, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd_of(first), POLLIN | POLLPRI, 0}, {fd_of(second), POLLIN | POLLPRI, 0}};
    if (poll_retrying(fds, 2, static_cast<int>(timeout.count())) < 0) fail("poll");
    PairReadiness ready;
    constexpr short EXCEPTIONAL = POLLPRI | POLLERR | POLLNVAL;
    ready.exceptional = ((fds[0].revents | fds[1].revents) & EXCEPTIONAL) != 0;
    // A peer that hung up reads as readable: its receive returns 0.
    ready.first_readable = (fds[0].revents & (POLLIN | POLLHUP)) != 0;
    // A hang-up alone on the second socket sets second_readable but not exceptional.
    ready.second_readable = (fds[1].revents & (POLLIN | POLLHUP)) != 0;
    return ready;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(const std::string& text) {
    std::array<std::uint8_t, 4> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    // Compressed forms are expanded: "::1" gives fifteen zero bytes and a final 1.
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool is_connection_refused(long system_error) noexcept { return system_error == ECONNREFUSED; }

// Lifts the soft limit to the hard one, or to a platform fallback if the system rejects that. When
// neither works, the limit stays as it was and nobody is told.
void raise_open_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        const rlim_t current = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
        const rlim_t fallback = posix_os::open_file_fallback(limit.rlim_max);
        // Trying the maximum again would be pointless, and a fallback at or below the current
        // limit would gain nothing or even lower it.
        if (fallback == limit.rlim_max || fallback <= current) return;
        limit.rlim_cur = fallback;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace bexlor::platform
