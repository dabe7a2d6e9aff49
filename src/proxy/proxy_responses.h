// The answers the bridge itself gives a browser.
#pragma once

#include <string>
#include <string_view>

namespace bexlor::proxy {

inline constexpr std::string_view CONNECTION_ESTABLISHED =
    "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\n";

/// A 502 whose plain-text body is `text` (UTF-8; invalid sequences replaced).
std::string bad_gateway_response(std::string_view text);
/// The same as a 400, for requests the bridge refuses to serve.
std::string bad_request_response(std::string_view text);

}  // namespace bexlor::proxy
