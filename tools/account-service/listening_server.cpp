#include "listening_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "connection_stream.h"
#include "connection_threads.h"
#include "platform/unique_fd.h"

namespace bexlor::account_service {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds duration(time_t whole_seconds, time_t microseconds) {
    return std::chrono::duration_cast<milliseconds>(seconds(whole_seconds) + std::chrono::microseconds(microseconds));
}

// Connections are served here rather than by httplib's own loop, so that every read goes
// through a ConnectionStream and its deadline, plain and TLS alike.
class GuardedServer final : public httplib::Server {
public:
    explicit GuardedServer(const ServiceOptions& options)
        : request_timeout_(seconds(options.request_timeout)) {
        if (!options.tls_cert.empty()) tls_.emplace(options.tls_cert, options.tls_key);
        const auto max_connections = static_cast<std::size_t>(options.max_connections);
        new_task_queue = [max_connections] { return new ConnectionThreads(max_connections); };
    }

    // httplib listens with a backlog of 5: a burst of sign-ins overflows it and the kernel
    // answers with resets. Calling listen() again on the bound socket raises the backlog.
    bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

private:
    bool process_and_close_socket(socket_t socket) override {
        const StreamTimeouts timeouts{duration(read_timeout_sec_, read_timeout_usec_),
                                      duration(write_timeout_sec_, write_timeout_usec_), request_timeout_};
        const platform::UniqueFd owned(socket);
        bool served = false;
        {
            ConnectionStream stream(socket, timeouts, [this] { return svr_sock_ == INVALID_SOCKET; });
            if (!tls_ || stream.accept_tls(*tls_)) served = serve(stream);
        }
        ::shutdown(socket, SHUT_RDWR);
        return served;
    }

    bool serve(ConnectionStream& stream) {
        bool served = false;
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            if (left != keep_alive_max_count_) {
                if (!stream.wait_for_request(seconds(keep_alive_timeout_sec_))) break;
                stream.start_request();
            }
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (!served || closed) break;
        }
        return served;
    }

    milliseconds request_timeout_;
    std::optional<TlsContext> tls_;
};

}  // namespace

std::unique_ptr<httplib::Server> make_server(const ServiceOptions& options) {
    return std::make_unique<GuardedServer>(options);
}

int bind_server(httplib::Server& server, const ServiceOptions& options) {
    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
    } else if (!server.bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port <= 0) return -1;
    return dynamic_cast<GuardedServer&>(server).widen_backlog() ? port : -1;
}

}  // namespace bexlor::account_service
