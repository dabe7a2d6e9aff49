// Real upstream proxies for proxy checks: microsocks (SOCKS5) and tinyproxy (HTTP), both with a
// user and password, and two HTTPS IP-echo servers answering for the production host names.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "platform/http_client_testing.h"
#include "platform/process.h"
#include "test_certificates.h"
#include "test_support.h"

namespace bexlor::test {

inline constexpr const char* PEER_USER = "alice";
inline constexpr const char* PEER_PASSWORD = "s3cr3t";
// Known beforehand, so tests can tell that a result came through the echo servers. It lies in a
// range reserved for documentation and cannot be the machine's own address.
inline constexpr const char* ECHOED_IP = "198.51.100.20";

class ProxyPeers {
public:
    /// Skips the calling test when a program is missing.
    explicit ProxyPeers(const std::filesystem::path& dir) : dir_(dir) {
        const auto microsocks = find_program("microsocks");
        const auto tinyproxy = find_program("tinyproxy");
        // Both programs are needed. Returning here leaves the ports at 0 and the HTTP routing
        // untouched, and the destructor copes with the servers and processes that were never made.
        if (microsocks.empty() || tinyproxy.empty()) {
            missing = true;
            return;
        }
        socks_port = free_loopback_port();
        socks_.emplace(quiet({microsocks.string(), "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u",
                              PEER_USER, "-P", PEER_PASSWORD}));
        http_port = free_loopback_port();
        const auto config = dir / "tinyproxy.conf";
        write_file(config, "Port " + std::to_string(http_port) +
                               "\nListen 127.0.0.1\nTimeout 60\nLogLevel Critical\nLogFile \"" +
                               (dir / "tinyproxy.log").string() + "\"\nBasicAuth " + PEER_USER + " " + PEER_PASSWORD +
                               "\n");
        // With -d tinyproxy stays in the foreground, so the process started here is the proxy
        // itself and kill() reaches it.
        http_.emplace(quiet({tinyproxy.string(), "-d", "-c", config.string()}));
        // Both programs start before either wait. Without the waits an early check could be
        // refused and look like a dead proxy.
        EXPECT_TRUE(wait_for_port(socks_port, std::chrono::seconds(5)));
        EXPECT_TRUE(wait_for_port(http_port, std::chrono::seconds(5)));

        // One certificate covers both host names, because the client still asks for the production
        // names. Its CA is handed over with the routing below.
        const auto certs = make_test_certificates(dir / "certs", {"api.ipify.org", "ifconfig.me"});
        for (auto* server : {&json_server_, &text_server_}) {
            *server = std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
        }
        json_server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(R"({"ip": ")") + ECHOED_IP + "\"}", "application/json");
        });
        text_server_->Get("/ip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(ECHOED_IP) + "\n", "text/plain");
        });
        // Binding comes before serving because the routing needs the port numbers.
        const int json_port = json_server_->bind_to_any_port("127.0.0.1");
        const int text_port = text_server_->bind_to_any_port("127.0.0.1");
        threads_.push_back(serve_in_background(*json_server_));
        threads_.push_back(serve_in_background(*text_server_));
        // Each entry sends a production host's port 443 to a local port. The setting outlives this
        // object unless the destructor clears it.
        platform::testing::set_http_test_routing({{"api.ipify.org:443:127.0.0.1:" + std::to_string(json_port),
                                                   "ifconfig.me:443:127.0.0.1:" + std::to_string(text_port)},
                                                  certs.ca_cert.string()});
    }

    // The routing goes first, so no new request is sent to servers that are closing. The servers
    // must stop before the joins, or the joins would wait forever.
    ~ProxyPeers() {
        platform::testing::set_http_test_routing({});
        for (auto* server : {json_server_.get(), text_server_.get()}) {
            if (server != nullptr) server->stop();
        }
        for (auto& thread : threads_) thread.join();
        stop_socks();
        if (http_) {
            http_->kill();
            http_->wait(std::chrono::seconds(5));
        }
    }

    /// Checks through the SOCKS5 upstream fail from now on.
    void stop_socks() {
        // A test may have stopped the proxy already; the reset below makes the destructor's second
        // call do nothing.
        if (socks_) {
            socks_->kill();
            socks_->wait(std::chrono::seconds(5));
            socks_.reset();
        }
    }

    std::string socks_line() const {
        return std::string("socks5://") + PEER_USER + ":" + PEER_PASSWORD + "@127.0.0.1:" + std::to_string(socks_port);
    }

    bool missing = false;
    int socks_port = 0;
    int http_port = 0;

private:
    // Discarded output can neither mix with the test's own nor block a program on a full pipe.
    static platform::Process quiet(const std::vector<std::string>& argv) {
        platform::ProcessOptions options;
        options.std_out = platform::StdStream::Discard;
        options.std_err = platform::StdStream::Discard;
        return platform::Process::start(argv, options);
    }

    std::filesystem::path dir_;
    std::optional<platform::Process> socks_, http_;
    std::unique_ptr<httplib::SSLServer> json_server_, text_server_;
    // Joined in the destructor, since destroying a thread that is still joinable ends the program.
    std::vector<std::thread> threads_;
};

}  // namespace bexlor::test
