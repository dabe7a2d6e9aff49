// The local automation API: every request checked against the bearer token, then routed to the
// window's profile commands; JSON in and out, errors as {"error": {"code", "message"}}.
//
//   GET  /profiles              the list
//   GET  /profiles/{id}         one profile's state
//   POST /profiles/{id}/start   optional body {"automation": true}
//   POST /profiles/{id}/stop
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "remote/http_request.h"
#include "remote/profile_commands.h"

namespace bexlor::remote {

struct HttpResponse {
    int status = 200;
    std::string body;  // JSON
};

/// The bytes of a response: HTTP/1.1, JSON, and the connection closed after it.
std::string serialize_response(const HttpResponse& response);
/// The error shape, for failures found before a request reaches the router (bad syntax, limits).
HttpResponse error_response(int status, const std::string& code, const std::string& message);

/// Calls back with the DevTools WebSocket address once the browser has published it in
/// `user_data_dir`, or with nothing when it did not in time.
using DevToolsWaiter =
    std::function<void(const std::filesystem::path& user_data_dir, std::function<void(std::optional<std::string>)>)>;

class AutomationApi {
public:
    AutomationApi(ProfileCommands& commands, std::string token, DevToolsWaiter wait_for_devtools);

    /// `respond` runs exactly once; for a start or stop once the window has finished it.
    void handle(const HttpRequest& request, std::function<void(HttpResponse)> respond);

private:
    void start(const std::string& id, const std::string& body, std::function<void(HttpResponse)> respond);

    ProfileCommands& commands_;
    std::string token_;
    DevToolsWaiter wait_for_devtools_;
};

/// Equal texts, compared in a time that does not depend on where they differ.
bool tokens_equal(const std::string& expected, const std::string& given);

}  // namespace bexlor::remote
