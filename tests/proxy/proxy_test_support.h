// Peers for the proxy tests: scripted upstreams, a raw browser side, the agent process and
// real upstream proxies from the system.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "test_support.h"

namespace bexlor::proxy_test {

using namespace std::chrono_literals;
using platform::Socket;

/// A loopback server that runs `script` on each accepted connection, each on its own thread.
class ScriptedServer {
public:
    using Script = std::function<void(Socket&)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    Script script_;
    Socket listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
};

/// Exactly `count` bytes, or fewer if the peer closes; gives up after 10 s.
std::string receive_exact(Socket& socket, std::size_t count);
/// Everything until the peer closes (or 10 s pass).
std::string receive_all(Socket& socket);
/// Bytes up to and including the first CR LF CR LF.
std::string receive_head(Socket& socket);
/// True when nothing arrives within `wait` (and the peer has not closed).
bool nothing_arrives(Socket& socket, std::chrono::milliseconds wait);

Socket connect_local(int port);
/// Sends `request` to 127.0.0.1:port and returns everything received until close.
std::string exchange(int port, const std::string& request);

/// The 502 a browser gets for `text`.
std::string bad_gateway(const std::string& text, const std::string& fault = {});

/// A SOCKS5 server side for scripts: reads the greeting and the request and answers.
struct Socks5Request {
    std::string greeting;       // as received
    std::string address;        // the address bytes after ATYP (type 3: length byte included)
    int address_type = 0;
    int port = 0;
};
/// Accepts the no-authentication method, reads the CONNECT request and answers success
/// (bound address 127.0.0.1:0).
Socks5Request serve_socks5_connect(Socket& socket);

/// A program started for a test, killed at the end.
class PeerProcess {
public:
    PeerProcess(std::vector<std::string> argv, int wait_port);
    ~PeerProcess();
    platform::Process& process() { return *process_; }

private:
    std::optional<platform::Process> process_;
};

/// An HTTP upstream proxy that checks `Proxy-Authorization: Basic <token>` on every request of
/// a kept-alive connection (407 without it), fetches plain GETs from the absolute URI's server
/// and answers with a Content-Length, keeping the connection. Counts the 407s in `refused`.
ScriptedServer::Script strict_http_upstream(std::string token, std::atomic<int>& refused);

/// microsocks on a free port with a user and password.
std::unique_ptr<PeerProcess> start_microsocks(int port, const std::string& user, const std::string& password);
/// tinyproxy on a free port with Basic authentication; its files go in `dir`.
std::unique_ptr<PeerProcess> start_tinyproxy(int port, const std::filesystem::path& dir, const std::string& user,
                                             const std::string& password);

/// The agent executable, started with a configuration, ready once constructed. `launcher`
/// goes before the program (prlimit, say).
class AgentProcess {
public:
    AgentProcess(const std::filesystem::path& dir, const std::string& config_json,
                 std::vector<std::string> launcher = {});
    ~AgentProcess();
    int port() const { return port_; }
    long pid() { return process_->pid(); }
    platform::Process& process() { return *process_; }
    std::filesystem::path config_path, ready_path, log_path;

private:
    std::optional<platform::Process> process_;
    int port_ = 0;
};

std::filesystem::path agent_program();

/// Config JSON text for an upstream.
std::string agent_config(const std::string& scheme, int port, const std::string& user = "",
                         const std::string& password = "");

}  // namespace bexlor::proxy_test
