/*
 * Plays the update site on a local port and makes the manifests and installer bytes it serves. A
 * GET request reaches the catch-all route and goes to dispatch, which records it and runs the
 * handler registered for its path, or answers 404. Tests register handlers and read counts from
 * their own thread while the server's threads serve, so mutex_ guards the three maps they share.
 * The routing of the production host lasts as long as the object.
 */
#include "update_site.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "build_settings.h"
#include "http_server.h"
#include "platform/http_client_testing.h"
#include "test_certificates.h"

namespace bexlor::updates::testing {

// The order matters: the route is set before serving begins, and the routing comes last because it
// needs the bound port. Both failure checks stand before the thread starts, since destroying a
// std::thread that is still joinable ends the process.
UpdateSite::UpdateSite(const std::filesystem::path& work_dir) {
    const auto certificates = test::make_test_certificates(work_dir, {build::UPDATE_HOST});
    ca_file_ = certificates.ca_cert;
    server_ = std::make_unique<httplib::SSLServer>(certificates.server_cert.c_str(), certificates.server_key.c_str());
    if (!server_->is_valid()) {
        throw std::runtime_error("update site: TLS setup failed");
    }
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    });
    // The system picks a free port, so test runs side by side do not collide.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("update site: no port");
    }
    thread_ = test::serve_in_background(*server_);
    platform::testing::set_http_test_routing(
        {{std::string(build::UPDATE_HOST) + ":443:127.0.0.1:" + std::to_string(port_)}, ca_file_.string()});
}

// stopping_ is set first so that slow handlers leave their loops instead of holding up the
// shutdown. The join must come before the members go, because requests use the maps and the mutex.
UpdateSite::~UpdateSite() {
    platform::testing::set_http_test_routing({});
    stopping_ = true;
    server_->stop();
    thread_.join();
}

void UpdateSite::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

// The handler owns the body and may run many times, so each response gets a copy.
void UpdateSite::serve(const std::string& path, std::string body, const std::string& type) {
    on(path, [body = std::move(body), type](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, type);
    });
}

// Requests answered with 404 count too, because dispatch counts before it looks for a handler.
int UpdateSite::request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

std::string UpdateSite::last_header(const std::string& path, const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = last_headers_.find(path);
    if (it == last_headers_.end()) return {};
    const auto header = it->second.find(name);
    return header == it->second.end() ? std::string() : header->second;
}

std::string UpdateSite::url(const std::string& path) {
    return std::string("https://") + build::UPDATE_HOST + path;
}

// The handler is copied under the lock and called without it. A held manifest can block for
// seconds, and meanwhile other requests, on() and request_count() must get through. A request
// already running keeps its old handler when on() replaces it.
void UpdateSite::dispatch(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        ++counts_[request.path];
        last_headers_[request.path] = request.headers;
        const auto it = handlers_.find(request.path);
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
        handler(request, response);
    } else {
        response.status = 404;
    }
}

std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256");
    }
    // The high half of a byte comes first, so 0x3A becomes "3a" and the 32 bytes of the digest
    // give 64 characters.
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(HEX[digest[i] >> 4]);
        hex.push_back(HEX[digest[i] & 0x0F]);
    }
    return hex;
}

nlohmann::ordered_json manifest_json(const std::string& version, std::uint64_t size, const std::string& sha256) {
    const std::string filename = "TovaneSetup-" + version + ".exe";
    return {
        {"version", version},
        {"filename", filename},
        {"download_url", UpdateSite::url("/download/" + filename)},
        {"sha256", sha256},
        {"size", size},
        {"api_url", build::PRODUCTION_API_URL},
        {"built_at", "2026-12-01T10:00:00Z"},
        {"published_at", "2026-12-02T10:00:00Z"},
        {"mandatory", false},
        {"release_notes", {"Быстрее запуск профилей", "Исправления"}},
    };
}

nlohmann::ordered_json manifest_json(const std::string& version, const std::string& installer) {
    return manifest_json(version, installer.size(), sha256_hex(installer));
}

// A xorshift generator: the same size and seed give the same bytes, and another seed gives
// different content of equal length. The state must not start at zero, or it would stay there and
// every byte would be zero.
std::string installer_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u ^ seed;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

}  // namespace bexlor::updates::testing
