/*
 * Carries one connection's bytes over a non-blocking socket, through OpenSSL once accept_tls() has
 * run and directly before that. Each operation that cannot go on waits in wait(), which polls in
 * short slices so that a stop request is noticed. Reads and the handshake are bounded by
 * deadline_, which start_request() sets anew for each request; writes and the idle wait between
 * requests have limits of their own.
 */
#include "connection_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace bexlor::account_service {

namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks whether the server is stopping.
constexpr std::chrono::milliseconds STOP_CHECK{100};

// For any other address family the text is empty and `port` keeps its value.
std::string address_text(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        port = ntohs(v6.sin6_port);
    }
    return text;
}

}  // namespace

TlsContext::TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : context_(SSL_CTX_new(TLS_server_method())) {
    if (!context_ || SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context_.get(), certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_.get()) != 1) {
        throw std::runtime_error("cannot load the TLS certificate or key");
    }
    // With partial writes SSL_write may return after sending only part of the data, and write()
    // passes that short count on. The second mode accepts a retry from a different buffer address
    // with the same contents.
    SSL_CTX_set_mode(context_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

ConnectionStream::ConnectionStream(int socket, StreamTimeouts timeouts, std::function<bool()> stopping)
    : socket_(socket), timeouts_(timeouts), stopping_(std::move(stopping)) {
    // Every wait is a poll() with its own limit; a blocking call could outlast the deadline.
    ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);
    // accept_tls() and the first read measure against deadline_, so it has to be set before either
    // runs.
    start_request();
}

ConnectionStream::~ConnectionStream() {
    // Sends the TLS close notice without waiting for the peer's, so the caller must close the
    // socket only after this object is gone.
    if (tls_) SSL_shutdown(tls_.get());
}

void ConnectionStream::start_request() {
    deadline_ = Clock::now() + timeouts_.request;
}

ConnectionStream::Wait ConnectionStream::wait(short events, Clock::time_point limit) const {
    while (true) {
        if (stopping_()) return Wait::Stopped;
        const auto now = Clock::now();
        if (now >= limit) return Wait::TimedOut;
        // Rounded up, because 0.4 ms cut to 0 would make poll() return at once and the loop spin.
        // With 250 ms left and no event, the slices are about 100, 100 and 50 ms.
        const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(limit - now), STOP_CHECK);
        pollfd fd{socket_, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(slice.count()));
        if (ready > 0) return Wait::Ready;
        // An interrupted poll goes round again with the time left computed afresh, so signals do
        // not lengthen the wait.
        if (ready < 0 && errno != EINTR) return Wait::TimedOut;
    }
}

Clock::time_point ConnectionStream::read_limit() const {
    // With a read timeout of 10 s and 3 s left for the request, the wait ends after 3 s.
    return std::min(deadline_, Clock::now() + timeouts_.read);
}

bool ConnectionStream::buffered() const {
    // Bytes OpenSSL has already decrypted are no longer in the socket, so poll() could time out
    // although data is there.
    return tls_ && SSL_pending(tls_.get()) > 0;
}

bool ConnectionStream::accept_tls(const TlsContext& context) {
    tls_.reset(SSL_new(context.get()));
    if (!tls_ || SSL_set_fd(tls_.get(), socket_) != 1) return false;
    while (true) {
        const int result = SSL_accept(tls_.get());
        if (result == 1) return true;
        const int error = SSL_get_error(tls_.get(), result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return false;
        }
        // Every round uses the same deadline_, so many small handshake steps gain no extra time.
        if (wait(events, deadline_) != Wait::Ready) return false;
    }
}

bool ConnectionStream::wait_for_request(std::chrono::milliseconds idle) {
    // deadline_ still belongs to the previous request here; start_request() has to follow before
    // the next one is read.
    return buffered() || wait(POLLIN, Clock::now() + idle) == Wait::Ready;
}

bool ConnectionStream::is_readable() const {
    return buffered() || wait(POLLIN, read_limit()) == Wait::Ready;
}

bool ConnectionStream::is_writable() const {
    return wait(POLLOUT, Clock::now() + timeouts_.write) == Wait::Ready;
}

ssize_t ConnectionStream::read(char* buffer, size_t size) {
    while (true) {
        if (!buffered() && wait(POLLIN, read_limit()) != Wait::Ready) return -1;
        if (!tls_) {
            const ssize_t got = ::recv(socket_, buffer, size, 0);
            // Zero is the peer's orderly close and goes to the caller; a wakeup without data waits
            // again.
            if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
            continue;
        }
        const int got = SSL_read(tls_.get(), buffer, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (got > 0) return got;
        const int error = SSL_get_error(tls_.get(), got);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_WANT_WRITE) {
            // TLS may have to send a message of its own before it can continue reading.
            if (wait(POLLOUT, read_limit()) != Wait::Ready) return -1;
        } else if (error != SSL_ERROR_WANT_READ) {
            return -1;
        }
    }
}

ssize_t ConnectionStream::write(const char* data, size_t size) {
    while (true) {
        if (!tls_) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, where
            // SIGPIPE would by default end the process.
            const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL);
            if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return sent;
            if (!is_writable()) return -1;
            continue;
        }
        const int sent = SSL_write(tls_.get(), data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (sent > 0) return sent;
        const int error = SSL_get_error(tls_.get(), sent);
        // Any error other than these two leaves no event to wait for, and the write fails.
        const short events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : error == SSL_ERROR_WANT_READ ? POLLIN : 0;
        if (events == 0 || wait(events, Clock::now() + timeouts_.write) != Wait::Ready) return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) ip = address_text(address, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) ip = address_text(address, port);
}

}  // namespace bexlor::account_service
