// An HTTP request as the API's router sees it, once the listener has read and checked it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace bexlor::remote {

inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

struct HttpRequest {
    std::string method;
    std::string target;  // the path, without a query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const {
        const auto found = headers.find(lower_name);
        return found == headers.end() ? std::string() : found->second;
    }
};

}  // namespace bexlor::remote
