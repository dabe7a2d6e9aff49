// An HTTPS IP-echo server on loopback that answers for the production JSON echo host, with a CA
// made for it; requests for that host (through an agent or not) reach it while it lives.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "http_server.h"
#include "platform/http_client_testing.h"
#include "test_certificates.h"

namespace bexlor::test {

class LocalIpEcho {
public:
    explicit LocalIpEcho(const std::filesystem::path& cert_dir, const std::string& address = "198.51.100.20")
        : certs_(make_test_certificates(cert_dir, {"api.ipify.org", "ifconfig.me"})),
          server_(certs_.server_cert.c_str(), certs_.server_key.c_str()) {
        const std::string answer = R"({"ip": ")" + address + R"("})";
        server_.Get("/", [answer](const httplib::Request&, httplib::Response& res) {
            res.set_content(answer, "application/json");
        });
        const int port = server_.bind_to_any_port("127.0.0.1");
        thread_ = serve_in_background(server_);
        routing_ = {{"api.ipify.org:443:127.0.0.1:" + std::to_string(port)}, certs_.ca_cert.string()};
        platform::testing::set_http_test_routing(routing_);
    }
    ~LocalIpEcho() {
        platform::testing::set_http_test_routing({});
        server_.stop();
        thread_.join();
    }
    LocalIpEcho(const LocalIpEcho&) = delete;
    LocalIpEcho& operator=(const LocalIpEcho&) = delete;

    /// What another process needs to reach this server in place of the production host.
    const platform::testing::HttpTestRouting& routing() const { return routing_; }

private:
    TestCertificates certs_;
    platform::testing::HttpTestRouting routing_;
    httplib::SSLServer server_;
    std::thread thread_;
};

}  // namespace bexlor::test
