// An HTTP/1.1 request read from a byte stream, with hard limits on the head and the body: bytes
// in, a verdict out, no socket inside.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bexlor::remote {

inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

struct HttpRequest {
    std::string method;
    std::string target;  // the path, without a query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const;
};

struct ParseResult {
    enum class State { Incomplete, Complete, Invalid };
    State state = State::Incomplete;
    HttpRequest request;         // when Complete
    std::size_t consumed = 0;    // bytes of the buffer the request took, when Complete
    int status = 0;              // when Invalid: 400, 413, 431 or 505
    std::string message;         // when Invalid
};

/// Looks at the bytes received so far. Invalid as soon as the head or the declared body is over
/// its limit, without waiting for the rest.
ParseResult parse_http_request(std::string_view buffer);

}  // namespace bexlor::remote
