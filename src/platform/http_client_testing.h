// Test-only: sends requests for production URLs to local test servers.
// Production code never includes this header.
#pragma once

#include <string>
#include <vector>

namespace bexlor::platform::testing {

struct HttpTestRouting {
    std::vector<std::string> connect_to;  // libcurl CONNECT_TO entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
    std::string ca_file;                  // extra CA bundle to trust instead of the system one
};

/// Applies to every request made after the call, from any thread; an empty routing removes it.
void set_http_test_routing(HttpTestRouting routing);

}  // namespace bexlor::platform::testing
