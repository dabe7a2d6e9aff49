/*
 * Runs the far ends that proxy tests talk to, some as threads in the test process and some as
 * child processes. A ScriptedServer hands each accepted socket to a detached thread, and its
 * destructor waits on a count of running scripts kept under one mutex. Scripts and tests share the
 * receive helpers, which build on receive_exact() where byte counts matter and on receive_all()
 * where the close ends the data. The child process classes return from their constructors once the
 * program can be used, and kill it when destroyed.
 */
#include "proxy_test_support.h"

#include <nlohmann/json.hpp>

#include "wait_until.h"

#include <stdexcept>

namespace bexlor::proxy_test {

namespace fs = std::filesystem;

// The socket listens and the port is stored before the accept thread starts, so port() needs no
// lock and a client may connect as soon as the constructor returns.
ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = Socket::listen_loopback(512);
    port_ = listener_.local_port();
    accept_thread_ = std::thread([this] {
        while (!stopping_.load()) {
            std::optional<Socket> accepted;
            try {
                // The short wait lets the loop look at `stopping_` about ten times a second;
                // without it the destructor's join would hang until another client came.
                accepted = listener_.accept(100ms);
            } catch (const std::exception&) {
                return;
            }
            if (!accepted) continue;
            ++connections_;
            // Shared ownership keeps the socket alive in the detached thread after this loop
            // iteration has ended.
            auto connection = std::make_shared<Socket>(std::move(*accepted));
            {
                // Counted before the thread exists. Counting inside it would let the destructor
                // see 0 while a script was about to start.
                std::lock_guard lock(mutex_);
                ++active_;
            }
            std::thread([this, connection] {
                try {
                    connection->set_timeout(10s);
                    script_(*connection);
                } catch (const std::exception&) {
                    // A script that meets a vanished peer just ends.
                }
                // Closed before the count drops, so the peer sees the end of the connection before
                // the destructor can take this script as finished.
                connection->close();
                std::lock_guard lock(mutex_);
                // Notifying under the lock keeps `idle_` alive during the call: the destructor
                // cannot leave its wait until the mutex is released.
                if (--active_ == 0) idle_.notify_all();
            }).detach();
        }
    });
}

// The accept thread is joined first, so `active_` can only fall while the destructor waits for it.
ScriptedServer::~ScriptedServer() {
    stopping_.store(true);
    accept_thread_.join();
    std::unique_lock lock(mutex_);
    // Scripts end within their 10 s socket limits.
    idle_.wait_for(lock, 30s, [this] { return active_ == 0; });
}

// Loops because one receive may bring less than asked for. A timeout leaves as an exception, so a
// short result means that the peer closed.
std::string receive_exact(Socket& socket, std::size_t count) {
    socket.set_timeout(10s);
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        std::size_t got = socket.receive(out.data() + have, count - have);
        if (got == 0) break;
        have += got;
    }
    out.resize(have);
    return out;
}

// `out` lives outside the try block, so what came before a reset or timeout is still returned; the
// caller cannot tell those from a normal close.
std::string receive_all(Socket& socket) {
    socket.set_timeout(10s);
    std::string out;
    char buffer[65536];
    try {
        for (;;) {
            std::size_t got = socket.receive(buffer, sizeof buffer);
            if (got == 0) break;
            out.append(buffer, got);
        }
    } catch (const platform::SocketError&) {
        // A reset after the answer still leaves the answer.
    }
    return out;
}

// Reads byte by byte so that nothing after the blank line is consumed: a body or a next request
// stays in the socket for later reads. A peer that closes early gives a partial head, or an empty
// one if it sent nothing.
std::string receive_head(Socket& socket) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
        std::string byte = receive_exact(socket, 1);
        if (byte.empty()) break;
        out += byte;
    }
    return out;
}

// An arriving byte is consumed and gives false, as do a close and an error other than the timeout.
bool nothing_arrives(Socket& socket, std::chrono::milliseconds wait) {
    socket.set_timeout(wait);
    char byte;
    try {
        socket.receive(&byte, 1);
    } catch (const platform::SocketError& error) {
        // Puts back the limit the other helpers use, so `wait` does not cut short a later receive.
        socket.set_timeout(10s);
        return error.timed_out();
    }
    return false;
}

Socket connect_local(int port) { return Socket::connect("127.0.0.1", port, 5s); }

// The server should close after answering; if it keeps the connection, this call lasts until the
// 10 s limit.
std::string exchange(int port, const std::string& request) {
    Socket socket = connect_local(port);
    socket.send_all(request);
    return receive_all(socket);
}

std::string bad_gateway(const std::string& text, const std::string& fault) {
    const std::string named = fault.empty() ? std::string() : "Bexlor-Upstream-Fault: " + fault + "\r\n";
    return "HTTP/1.1 502 Bad Gateway\r\n" + named + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

Socks5Request serve_socks5_connect(Socket& socket) {
    Socks5Request request;
    request.greeting = receive_exact(socket, 2);
    // The second greeting byte is the number of methods that follow. The cast keeps a count above
    // 127 from turning negative and then into a huge size.
    request.greeting += receive_exact(socket, static_cast<unsigned char>(request.greeting[1]));
    // The explicit length is needed because the text holds a zero byte, where a plain literal
    // would end.
    socket.send_all(std::string("\x05\x00", 2));
    std::string head = receive_exact(socket, 4);
    request.address_type = head[3];
    if (request.address_type == 1) request.address = receive_exact(socket, 4);
    if (request.address_type == 4) request.address = receive_exact(socket, 16);
    if (request.address_type == 3) {
        request.address = receive_exact(socket, 1);
        // Type 3 starts with a length byte, which is kept: `example.com` is stored as 12 bytes,
        // 0x0b and the 11 letters.
        request.address += receive_exact(socket, static_cast<unsigned char>(request.address[0]));
    }
    std::string port = receive_exact(socket, 2);
    // The port comes high byte first: 0x01 0xbb is 1 * 256 + 187 = 443.
    request.port = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
    socket.send_all(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    return request;
}

// `refused` is held by reference and must outlive the server and its running scripts.
ScriptedServer::Script strict_http_upstream(std::string token, std::atomic<int>& refused) {
    return [token = std::move(token), &refused](Socket& client) {
        for (;;) {
            const std::string head = receive_head(client);
            if (head.empty()) return;
            // The CR LF on both sides makes the whole line match, so a longer value that merely
            // starts with the token is refused.
            if (head.find("\r\nProxy-Authorization: Basic " + token + "\r\n") == std::string::npos) {
                ++refused;
                client.send_all("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            // "GET http://host:port/path HTTP/1.1"
            const std::string line = head.substr(0, head.find("\r\n"));
            const std::size_t authority = line.find("://") + 3;
            const std::size_t path = line.find('/', authority);
            const std::string host_port = line.substr(authority, path - authority);
            const std::size_t colon = host_port.rfind(':');
            Socket server = Socket::connect(host_port.substr(0, colon), std::stoi(host_port.substr(colon + 1)), 5s);
            // Asking for a close is what ends the receive_all() below without waiting for its
            // timeout.
            server.send_all("GET " + line.substr(path, line.rfind(' ') - path) + " HTTP/1.1\r\nHost: " + host_port +
                            "\r\nConnection: close\r\n\r\n");
            const std::string answer = receive_all(server);
            const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
            // The body gets a new Content-Length so that the client's connection can stay open.
            // The server's own status and headers are dropped.
            client.send_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    };
}

// `wait_port` must be the port that `argv` tells the program to listen on, since a successful
// connection there is the sign that it is up.
PeerProcess::PeerProcess(std::vector<std::string> argv, int wait_port) {
    platform::ProcessOptions options;
    options.std_out = platform::StdStream::Discard;
    options.std_err = platform::StdStream::Discard;
    process_.emplace(platform::Process::start(argv, options));
    if (!test::wait_for_port(wait_port, 10s)) throw std::runtime_error(argv[0] + " did not start listening");
}

PeerProcess::~PeerProcess() {
    if (process_) {
        process_->kill();
        try {
            process_->wait(5s);
        } catch (const std::exception&) {
        }
    }
}

// Null means the program was not found, which a caller can tell from one that does not start
// listening: that throws.
std::unique_ptr<PeerProcess> start_microsocks(int port, const std::string& user, const std::string& password) {
    fs::path program = test::find_program("microsocks");
    if (program.empty()) return nullptr;
    return std::make_unique<PeerProcess>(std::vector<std::string>{program.string(), "-i", "127.0.0.1", "-p",
                                                                  std::to_string(port), "-u", user, "-P", password},
                                         port);
}

std::unique_ptr<PeerProcess> start_tinyproxy(int port, const fs::path& dir, const std::string& user,
                                             const std::string& password) {
    fs::path program = test::find_program("tinyproxy");
    if (program.empty()) return nullptr;
    fs::path config = dir / "tinyproxy.conf";
    test::write_file(config, "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nLogLevel Critical\n"
                                 "LogFile \"" + (dir / "tinyproxy.log").string() + "\"\n"
                                 "DisableViaHeader Yes\nBasicAuth " + user + " " + password + "\n");
    // `-d` keeps tinyproxy in the foreground, so the process held here is the one that serves and
    // gets killed.
    return std::make_unique<PeerProcess>(std::vector<std::string>{program.string(), "-d", "-c", config.string()},
                                         port);
}

fs::path agent_program() { return fs::path(BEXLOR_BIN_DIR) / "bexlor-proxy-agent"; }

std::string agent_config(const std::string& scheme, int port, const std::string& user, const std::string& password) {
    nlohmann::ordered_json config{{"scheme", scheme}, {"host", "127.0.0.1"}, {"port", port},
                                  {"username", user}, {"password", password}};
    return config.dump(2);
}

AgentProcess::AgentProcess(const fs::path& dir, const std::string& config_json, std::vector<std::string> launcher)
    : config_path(dir / "agent.json"), ready_path(dir / "agent.ready.json"), log_path(dir / "logs" / "agent.log") {
    test::write_file(config_path, config_json);
    platform::ProcessOptions options;
    options.std_err = platform::StdStream::Discard;
    std::vector<std::string> argv = std::move(launcher);
    argv.insert(argv.end(), {agent_program().string(), "--config", config_path.string(), "--ready-file",
                             ready_path.string(), "--log-file", log_path.string()});
    process_.emplace(platform::Process::start(argv, options));
    bool exited = false;
    const bool ready = test::wait_until(
        [&] {
            if (fs::exists(ready_path)) {
                // With exceptions turned off, a file caught half written parses to a value that is
                // not an object, and the next poll reads it again.
                auto file = nlohmann::json::parse(test::read_file(ready_path), nullptr, false);
                if (file.is_object() && file.value("status", "") == "ready") {
                    port_ = file.at("listen_port").get<int>();
                    return true;
                }
            }
            // An exit also ends the wait, so a bad configuration fails at once instead of after 10
            // s.
            exited = process_->poll().has_value();
            return exited;
        },
        10s, 20ms);
    // Has to come before the `ready` check, because wait_until() returns true for an exit as well.
    if (exited) throw std::runtime_error("the agent exited before it was ready");
    if (ready) return;
    // The destructor does not run when a constructor throws, so the agent is killed here.
    process_->kill();
    process_->wait(5s);
    throw std::runtime_error("the agent did not become ready");
}

AgentProcess::~AgentProcess() {
    if (!process_->poll()) {
        process_->kill();
        try {
            process_->wait(5s);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace bexlor::proxy_test
