// What both update requests share: the headers they send and how an answer's status is judged.
#pragma once

#include "platform/http_client.h"

namespace bexlor::updates {

inline constexpr const char* USER_AGENT = "Tovane-Updater/1";

/// A GET of `url` that sends the updater's User-Agent.
platform::HttpRequest update_request(const std::string& url);

/// Only a 2xx answer counts; redirects are never followed, so a 3xx is a failure like a 4xx.
inline bool is_success_status(long status) { return status >= 200 && status < 300; }

}  // namespace bexlor::updates
