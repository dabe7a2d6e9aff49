// A scripted HTTP peer on loopback for byte-exact replies the real service cannot be made to send.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "http_server.h"

namespace bexlor::accounts::test {

// Routes are registered before the port is bound and the thread starts, so a request cannot arrive
// ahead of its handler. Anything the handlers capture by reference must be declared before this
// object, because they can still run until its destructor has joined the thread.
class FakeService {
public:
    explicit FakeService(const std::function<void(httplib::Server&)>& routes) {
        routes(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = bexlor::test::serve_in_background(server_);
    }
    ~FakeService() {
        // Stopping comes first because join() waits for the listening loop to end. A thread still
        // joinable when destroyed would terminate the process.
        server_.stop();
        thread_.join();
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

inline void reply_json(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

inline nlohmann::ordered_json ok_envelope(const nlohmann::ordered_json& data) {
    return {{"ok", true}, {"data", data}};
}

// There is no status member, so the "active" that tests see after a sign-in is the client's own
// default.
inline nlohmann::ordered_json sign_in_data(const std::string& id, const std::string& login, const std::string& access,
                                           const std::string& refresh) {
    return {{"account", {{"id", id}, {"login", login}, {"created_at", 1700000000}}},
            {"access_token", access},
            {"refresh_token", refresh}};
}

}  // namespace bexlor::accounts::test
