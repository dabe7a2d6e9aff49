// The maker's update site played locally: an HTTPS server with a certificate for the production
// update host, signed by a CA made for the test, and every request for that host sent to it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace bexlor::updates::testing {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class UpdateSite {
public:
    /// `work_dir` receives the certificates. Routing is removed again by the destructor.
    explicit UpdateSite(const std::filesystem::path& work_dir);
    ~UpdateSite();
    UpdateSite(const UpdateSite&) = delete;
    UpdateSite& operator=(const UpdateSite&) = delete;

    /// Answers GET `path` with `handler` from now on.
    void on(const std::string& path, Handler handler);
    /// Answers GET `path` with `body` and a Content-Length.
    void serve(const std::string& path, std::string body, const std::string& type = "application/octet-stream");

    int request_count(const std::string& path) const;
    /// A header of the last request for `path`; empty if none came.
    std::string last_header(const std::string& path, const std::string& name) const;
    /// True once the site is shutting down; slow handlers must give up then.
    bool stopping() const { return stopping_.load(); }
    int port() const { return port_; }
    /// The CA that signed the site's certificate (PEM).
    const std::filesystem::path& ca_file() const { return ca_file_; }

    static std::string url(const std::string& path);

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<httplib::SSLServer> server_;
    std::filesystem::path ca_file_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, int> counts_;
    std::map<std::string, httplib::Headers> last_headers_;
};

/// Lower-case hexadecimal SHA-256, computed independently of the code under test.
std::string sha256_hex(const std::string& bytes);

/// The manifest the site would publish for `version` with an installer of these bytes.
nlohmann::ordered_json manifest_json(const std::string& version, const std::string& installer);
/// The same for an installer known only by size and digest.
nlohmann::ordered_json manifest_json(const std::string& version, std::uint64_t size, const std::string& sha256);

/// Deterministic installer bytes.
std::string installer_bytes(std::size_t size, unsigned seed = 1);

}  // namespace bexlor::updates::testing
