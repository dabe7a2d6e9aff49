// Fixtures of the launch tests: a data root of its own, a real SOCKS5 upstream with credentials,
// and two HTTPS IP-echo servers answering for the production host names.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client_testing.h"
#include "platform/process.h"
#include "http_server.h"
#include "test_certificates.h"
#include "test_support.h"

namespace bexlor::test {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpstreamFixture : public ::testing::Test {
protected:
    UpstreamFixture() : data_env_("BEXLOR_DATA_DIR", data_.path().c_str()) {}

    void SetUp() override {
        auto microsocks = find_program("microsocks");
        if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed";
        socks_port_ = free_loopback_port();
        // Its output names every connection it made, so a test can see traffic went through it.
        upstream_log_ = data_.path() / "microsocks.log";
        upstream_.emplace(platform::Process::start(
            {"sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", upstream_log_.string(),
             microsocks.string(), "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "alice", "-P",
             "s3cr3t:pass"}));
        ASSERT_TRUE(wait_for_port(socks_port_, 5s));
    }

    void TearDown() override {
        platform::testing::set_http_test_routing({});
        if (upstream_) {
            upstream_->kill();
            upstream_->wait(5s);
        }
    }

    json profile(const std::string& id, const std::string& password = "s3cr3t:pass") const {
        return json{{"id", id},
                    {"proxy",
                     {{"server", "socks5://127.0.0.1:" + std::to_string(socks_port_)},
                      {"username", "alice"},
                      {"password", password}}}};
    }

    fs::path runtime_dir(const std::string& key) const { return data_.path() / "temp/proxy-agent" / key; }

    TempDir data_;
    ScopedEnv data_env_;
    int socks_port_ = 0;
    std::optional<platform::Process> upstream_;
    fs::path upstream_log_;
};

// Two HTTPS IP-echo servers answering for the production host names, reached through the agent.
class IpEchoFixture : public UpstreamFixture {
protected:
    void SetUp() override {
        UpstreamFixture::SetUp();
        if (IsSkipped()) return;
        certs_ = make_test_certificates(data_.path() / "certs", {"api.ipify.org", "ifconfig.me"});
        json_server_ = std::make_unique<httplib::SSLServer>(certs_.server_cert.c_str(), certs_.server_key.c_str());
        text_server_ = std::make_unique<httplib::SSLServer>(certs_.server_cert.c_str(), certs_.server_key.c_str());
        json_server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            json_agent_ = req.get_header_value("User-Agent") + " " + req.get_param_value("format");
            res.set_content(json_answer_, "application/json");
        });
        text_server_->Get("/ip", [this](const httplib::Request&, httplib::Response& res) {
            res.status = text_status_;
            res.set_content(text_answer_, "text/plain");
        });
        json_port_ = json_server_->bind_to_any_port("127.0.0.1");
        text_port_ = text_server_->bind_to_any_port("127.0.0.1");
        threads_.push_back(serve_in_background(*json_server_));
        threads_.push_back(serve_in_background(*text_server_));
        platform::testing::set_http_test_routing(
            {{"api.ipify.org:443:127.0.0.1:" + std::to_string(json_port_),
              "ifconfig.me:443:127.0.0.1:" + std::to_string(text_port_)},
             certs_.ca_cert.string()});
    }
    void TearDown() override {
        if (json_server_) json_server_->stop();
        if (text_server_) text_server_->stop();
        for (auto& t : threads_) t.join();
        UpstreamFixture::TearDown();
    }

    TestCertificates certs_;
    std::unique_ptr<httplib::SSLServer> json_server_, text_server_;
    int json_port_ = 0, text_port_ = 0;
    std::vector<std::thread> threads_;
    // Both services are asked at once and the first answer wins, so by default they agree, as real
    // ones do; a test that tells them apart makes one of them fail.
    std::string json_answer_ = R"({"ip": "198.51.100.20"})";
    std::string text_answer_ = "198.51.100.20\n";
    int text_status_ = 200;
    std::string json_agent_;
};

/// Every process whose command line mentions `needle` (Linux: read from /proc).
inline std::vector<long> processes_mentioning(const std::string& needle) {
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;  // the process ended while it was read
        }
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stol(name));
    }
    return found;
}

}  // namespace bexlor::test
