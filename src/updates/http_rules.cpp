/*
 * Builds the plain GET that both update requests start from; callers add their own limits, extra
 * headers and callbacks.
 */
#include "updates/http_rules.h"

namespace bexlor::updates {

platform::HttpRequest update_request(const std::string& url) {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("User-Agent", USER_AGENT);
    return request;
}

}  // namespace bexlor::updates
