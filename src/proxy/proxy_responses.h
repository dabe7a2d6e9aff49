// The answers the bridge itself gives a browser.
#pragma once

#include <string>
#include <string_view>

#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

inline constexpr std::string_view CONNECTION_ESTABLISHED =
    "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\n";

/// Names the upstream's fault in a 502: "login", "refused", "timeout", "target" or "protocol".
inline constexpr std::string_view UPSTREAM_FAULT_HEADER = "Bexlor-Upstream-Fault";

/// A 502 whose plain-text body is `text` (UTF-8; invalid sequences replaced), with the
/// upstream's fault in UPSTREAM_FAULT_HEADER when there is one.
std::string bad_gateway_response(std::string_view text, UpstreamFault fault = UpstreamFault::None);
/// The same as a 400, for requests the bridge refuses to serve.
std::string bad_request_response(std::string_view text);

}  // namespace bexlor::proxy
