// One client connection as the HTTP layer reads and writes it, plain or TLS, with a deadline
// for everything a request needs to arrive.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/openssl_handles.h"

namespace bexlor::account_service {

/// The server's certificate and key, loaded once.
class TlsContext {
public:
    /// Throws std::runtime_error when the certificate or key cannot be loaded or do not match.
    TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key);
    SSL_CTX* get() const { return context_.get(); }

private:
    platform::SslContext context_;
};

struct StreamTimeouts {
    std::chrono::milliseconds read;     // longest wait for the next bytes
    std::chrono::milliseconds write;    // longest wait until bytes can be sent
    std::chrono::milliseconds request;  // a whole request: TLS handshake, head and body
};

/// Reads fail once a request's deadline has passed, however steadily a slow client trickles
/// its bytes, so a connection never holds its thread for longer than one request may take.
/// The socket stays owned by the caller.
class ConnectionStream final : public httplib::Stream {
public:
    /// `stopping` is asked between waits; once it says yes, reads and writes fail.
    ConnectionStream(int socket, StreamTimeouts timeouts, std::function<bool()> stopping);
    ~ConnectionStream() override;
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    /// Starts the deadline of the next request.
    void start_request();
    /// Runs the TLS handshake within the current request's deadline; false when it fails.
    bool accept_tls(const TlsContext& context);
    /// Waits up to `idle` for the first byte of a further request.
    bool wait_for_request(std::chrono::milliseconds idle);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* buffer, size_t size) override;
    ssize_t write(const char* data, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return socket_; }

private:
    enum class Wait { Ready, TimedOut, Stopped };
    /// Polls for `events` until ready, `limit` passes, or the server stops.
    Wait wait(short events, std::chrono::steady_clock::time_point limit) const;
    std::chrono::steady_clock::time_point read_limit() const;
    bool buffered() const;

    int socket_;
    StreamTimeouts timeouts_;
    std::function<bool()> stopping_;
    std::chrono::steady_clock::time_point deadline_;
    platform::SslConnection tls_;
};

}  // namespace bexlor::account_service
