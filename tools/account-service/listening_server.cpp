#include "listening_server.h"

#include <sys/socket.h>

#include <stdexcept>

namespace bexlor::account_service {

namespace {

class Backlog {
public:
    virtual ~Backlog() = default;
    virtual bool widen_backlog() = 0;
};

// httplib listens with a backlog of 5: a burst of sign-ins overflows it and the kernel answers
// with resets. Calling listen() again on the bound socket raises the backlog.
template <class Base>
class WideBacklogServer : public Base, public Backlog {
public:
    using Base::Base;
    bool widen_backlog() override { return ::listen(this->svr_sock_, SOMAXCONN) == 0; }
};

}  // namespace

std::unique_ptr<httplib::Server> make_server(const ServiceOptions& options) {
    std::unique_ptr<httplib::Server> server;
    if (options.tls_cert.empty()) {
        server = std::make_unique<WideBacklogServer<httplib::Server>>();
    } else {
        server = std::make_unique<WideBacklogServer<httplib::SSLServer>>(options.tls_cert.c_str(),
                                                                          options.tls_key.c_str());
    }
    if (!server->is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");
    return server;
}

int bind_server(httplib::Server& server, const ServiceOptions& options) {
    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
    } else if (!server.bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port <= 0) return -1;
    return dynamic_cast<Backlog&>(server).widen_backlog() ? port : -1;
}

}  // namespace bexlor::account_service
