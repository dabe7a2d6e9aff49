// The HTTP face of the service: routes, envelopes, request ids, limits and the request log.
#pragma once

#include <httplib.h>

#include <functional>

#include "account_service.h"
#include "service_options.h"

namespace bexlor::account_service {

/// Configures `server` (requests worked on at once, time-outs, body limit) and routes the four endpoints to
/// `service`. Every other answer, including httplib's own refusals, also gets an error envelope.
/// A write that finds the database's file deleted or replaced is answered 503, then `storage_lost`
/// is called (from the request's thread).
void install_api(httplib::Server& server, AccountService& service, const ServiceOptions& options,
                 std::function<void()> storage_lost);

}  // namespace bexlor::account_service
