// The local automation API: every request checked against the bearer token, then routed to the
// window's profile commands; JSON in and out, errors as {"error": {"code", "message"}}.
//
//   GET  /profiles              the list
//   GET  /profiles/{id}         one profile's state
//   POST /profiles/{id}/start       optional body {"automation": true}
//   POST /profiles/{id}/automation  a DevTools address for a profile that runs
//   POST /profiles/{id}/stop
// A DevTools address is ws://127.0.0.1:{port}/devtools/{id}/{secret}: the listener relays it to
// the browser's own channel, and the secret dies with the browser.
#pragma once

#include <functional>
#include <string>

#include "remote/devtools_grants.h"
#include "remote/http_request.h"
#include "remote/profile_commands.h"

namespace bexlor::remote {

struct HttpResponse {
    int status = 200;
    std::string body;  // JSON
};

/// The error shape, for failures found before a request reaches the router (bad syntax, limits).
HttpResponse error_response(int status, const std::string& code, const std::string& message);

class AutomationApi {
public:
    /// `grants` is shared with the listener, which finds the channels there.
    AutomationApi(ProfileCommands& commands, std::string token, DevToolsGrants& grants);

    /// The listener's port, for the DevTools addresses.
    void set_port(int port) { port_ = port; }

    /// `respond` runs exactly once; for a start or stop once the window has finished it.
    void handle(const HttpRequest& request, std::function<void(HttpResponse)> respond);

private:
    void start(const std::string& id, const std::string& body, std::function<void(HttpResponse)> respond);
    /// The answer for a running profile with a fresh DevTools address.
    HttpResponse grant_automation(const std::string& id);

    ProfileCommands& commands_;
    std::string token_;
    DevToolsGrants& grants_;
    int port_ = 0;
};

}  // namespace bexlor::remote
