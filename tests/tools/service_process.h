// Starts the real bexlor-account-service on a free loopback port and talks JSON to it.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace bexlor::test {

struct ServiceReply {
    int status = 0;  // 0: no HTTP answer at all, see transport_error
    std::string transport_error;
    nlohmann::json body;
    std::string request_id;
    std::string retry_after;
    std::string content_type;
};

/// How the service is run: its output kept in a file, or under another user.
struct ServiceRun {
    std::filesystem::path log;              // standard output and error, when set
    std::vector<std::string> command_prefix;  // e.g. setpriv and its options
};

class ServiceProcess {
public:
    /// Cheap password hashing and a quick start; later `extra` arguments override these. Throws
    /// when the service ends before it listens.
    ServiceProcess(const std::filesystem::path& db, const std::vector<std::string>& extra = {},
                   const ServiceRun& run = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    /// SIGTERM, then the exit status (killed after a bounded wait).
    int stop();
    /// The exit status once the service has ended on its own; nothing while it runs.
    std::optional<int> exit_status() { return process_ ? process_->poll() : std::nullopt; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    httplib::Client client() const;
    ServiceReply post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) const;
    ServiceReply post_json(const std::string& path, const nlohmann::json& body,
                           const httplib::Headers& headers = {}) const;

    ServiceReply register_account(const std::string& login, const std::string& password) const;
    ServiceReply sign_in(const std::string& login, const std::string& password) const;
    ServiceReply refresh(const std::string& refresh_token) const;
    ServiceReply log_out(const std::string& access_token, const std::string& refresh_token) const;

    static std::filesystem::path executable();
    /// Turns an httplib result into a reply; the body is parsed when it is JSON.
    static ServiceReply reply_of(const httplib::Result& result);

private:
    std::optional<platform::Process> process_;
    int port_ = 0;
};

}  // namespace bexlor::test
