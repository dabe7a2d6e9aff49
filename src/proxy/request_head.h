// Parsing and rewriting of the first request head a browser sends. Pure: bytes in, result out.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bexlor::proxy {

/// The offset just past the first CR LF CR LF in `buffer`, or npos when there is none.
/// `search_from` lets a reader resume where the previous search ended.
std::size_t find_head_end(std::string_view buffer, std::size_t search_from = 0);

/// find_head_end, and a head longer than HEADER_LIMIT (ended, or not ended within it) fails
/// with ProxyBridgeError "HTTP headers are too large.": however the bytes were split into
/// reads, and whatever follows the head in the same read, the outcome is the same.
std::size_t find_head_end_within_limit(std::string_view buffer, std::size_t search_from = 0);

/// A head split into lines at CR LF, taken as ISO-8859-1 bytes.
struct RequestHead {
    std::vector<std::string> lines;              // lines[0] is the request line
    std::map<std::string, std::string> headers;  // lower-cased name -> trimmed value; last wins
    std::string method;                          // up to the first space, upper-cased
};

RequestHead parse_request_head(std::string_view head);

/// Where a request goes.
struct Target {
    std::string host;  // without IPv6 brackets
    int port = 0;
    std::string path;  // for CONNECT, the request target itself
};

/// Works out the target from the request line and the headers; throws ProxyBridgeError.
Target parse_target(const RequestHead& request);

/// The head for the origin server: the request line in origin form, proxy headers dropped.
std::string rewrite_for_origin_server(const RequestHead& request, const Target& target);

/// The head for an HTTP upstream proxy: the browser's Proxy-Authorization lines dropped and,
/// when `credential_token` is not empty, ours inserted right after the request line.
std::string rewrite_for_http_upstream(const RequestHead& request, const std::string& credential_token);

/// Base64 of "user:password" (UTF-8), for Basic proxy authorization.
std::string credential_token(const std::string& username, const std::string& password);

/// ISO-8859-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace bexlor::proxy
