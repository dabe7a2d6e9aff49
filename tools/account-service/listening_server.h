// Creates the HTTP or HTTPS server: connections on threads of their own, a deadline for every
// request to arrive, and a listening backlog fit for bursts of clients.
#pragma once

#include <httplib.h>

#include <memory>

#include "service_options.h"

namespace bexlor::account_service {

/// An HTTPS server when the options name a certificate, plain HTTP otherwise.
/// Throws std::runtime_error when the certificate or key cannot be loaded.
std::unique_ptr<httplib::Server> make_server(const ServiceOptions& options);

/// Binds a server made by make_server to the host and port of the options (port 0: any free
/// port) and returns the port, or -1 when the address cannot be bound.
int bind_server(httplib::Server& server, const ServiceOptions& options);

}  // namespace bexlor::account_service
