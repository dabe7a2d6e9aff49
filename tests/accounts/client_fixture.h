// The account client against scripted peers: the fixture and a peer whose tokens rotate.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "accounts/remote_api.h"
#include "auth_error_capture.h"
#include "fake_service.h"
#include "test_support.h"

namespace bexlor::accounts::client_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::FakeService;
using test::ok_envelope;
using test::reply_json;
using test::sign_in_data;

using test::error_of;

// Gives account-client tests a temporary folder for credentials and a scripted HTTP peer whose
// tokens change on each refresh. options() and vault() point at the same credentials folder, so a
// test can inspect what the client stored. The peer hands out sign-in tokens that its resource
// refuses, which drives a client through refresh before a call succeeds. Its counters and recorded
// log-outs let a test check how often each step ran.
class ClientTest : public ::testing::Test {
protected:
    RemoteAccountOptions options() const {
        return {.timeout = 5s, .retry_delay = 10ms, .token_root = dir_ / "credentials",
                .legacy_database = dir_ / "accounts.sqlite3"};
    }
    ProtectedTokenStore vault() const { return ProtectedTokenStore(dir_ / "credentials"); }

    bexlor::test::TempDir dir_;
};

// A peer with one account, a refresh endpoint that rotates, and an authenticated resource.
class RotatingPeer {
public:
    // The handlers capture this and run while the server is live, so the peer must stay where it
    // was built.
    RotatingPeer()
        : fake_([this](httplib::Server& server) {
              server.Post("/api/v1/auth/login", [this](const httplib::Request& request, httplib::Response& response) {
                  const auto login = Json::parse(request.body).at("login").get<std::string>();
                  // Login "ann" gets "a0-ann" and "r0-ann". generation_ stays at 0, so the
                  // resource rejects this access token until a refresh.
                  reply_json(response, 200,
                             ok_envelope(sign_in_data("id-" + login, login, "a0-" + login, "r0-" + login)));
              });
              server.Post("/api/v1/auth/refresh", [this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard lock(mutex_);
                  // Counted before the checks, so refused refreshes are included.
                  ++refreshes_;
                  const auto token = Json::parse(request.body).at("refresh_token").get<std::string>();
                  // Any token starting with "r" is accepted, earlier ones as well; reuse of an old
                  // refresh token is not refused.
                  if (!refresh_allowed_ || token.rfind("r", 0) != 0) {
                      reply_json(response, 401, {{"code", "TOKEN_REVOKED"}, {"error", "Отозван."}});
                      return;
                  }
                  // The first accepted refresh issues a1 and r1, the next a2 and r2, and only the
                  // newest access token opens the resource.
                  ++generation_;
                  reply_json(response, 200,
                             ok_envelope({{"access_token", "a" + std::to_string(generation_)},
                                          {"refresh_token", "r" + std::to_string(generation_)}}));
              });
              server.Get("/api/v1/me", [this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard lock(mutex_);
                  ++resource_calls_;
                  // The generation test also refuses a literal "a0", so no token works before the
                  // first refresh.
                  if (request.get_header_value("Authorization") != "Bearer a" + std::to_string(generation_) ||
                      generation_ == 0) {
                      reply_json(response, 401, {{"code", "TOKEN_EXPIRED"}, {"error", "Срок истёк."}});
                      return;
                  }
                  reply_json(response, 200, ok_envelope({{"generation", generation_}}));
              });
              server.Post("/api/v1/auth/logout", [this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard lock(mutex_);
                  // Stores the header, a space and the raw body, so one string shows which tokens
                  // the log-out carried.
                  logouts_.push_back(request.get_header_value("Authorization") + " " + request.body);
                  reply_json(response, 200, ok_envelope(nullptr));
              });
          }) {}

    std::string url() const { return fake_.url(); }
    void allow_refresh(bool allowed) {
        // Tests call these from their own thread while the server handles requests on others, so
        // shared state is reached under the lock.
        std::lock_guard lock(mutex_);
        refresh_allowed_ = allowed;
    }
    int refreshes() {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }
    int resource_calls() {
        std::lock_guard lock(mutex_);
        return resource_calls_;
    }
    std::vector<std::string> logouts() {
        std::lock_guard lock(mutex_);
        return logouts_;
    }

private:
    std::mutex mutex_;
    bool refresh_allowed_ = true;
    int generation_ = 0;
    int refreshes_ = 0;
    int resource_calls_ = 0;
    std::vector<std::string> logouts_;
    // Declared last so that the mutex and counters exist before the server is built, and are
    // destroyed only after it.
    FakeService fake_;
};

}  // namespace bexlor::accounts::client_test
