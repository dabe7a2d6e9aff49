// Load generator and target server for the proxy benchmark (Linux).
//
//   proxy_load target PORT_FILE                 serve the target protocol until killed
//   proxy_load bulk ROUTE TARGET_PORT BYTES connect|get   seconds for a download of BYTES
//   proxy_load ttfb ROUTE TARGET_PORT COUNT     p50 and p99 ms over COUNT fresh tunnels
//   proxy_load burst ROUTE TARGET_PORT COUNT [tunnel|get]
//                                               seconds until COUNT simultaneous tunnels echoed, or
//                                               COUNT simultaneous short GETs were answered
//   proxy_load idle ROUTE TARGET_PORT COUNT PID KiB of PID's RSS per idle tunnel
//   proxy_load freeport                          a free loopback port
//
// ROUTE: proxy:PORT (an HTTP proxy without credentials), socks5:PORT:USER:PASS,
// http:PORT:USER:PASS.
// Target protocol on a tunnel: 'D' + 8-byte count -> that many bytes; 'P' + 15 bytes -> the
// same 16 bytes back, repeatedly. "GET /bytes/N" -> an HTTP response with N bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "proxy_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::string base64(const std::string& plain) {
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct Route {
    std::string kind;  // agent, socks5, http
    int port = 0;
    std::string user, password;
};

Route parse_route(const std::string& text) {
    Route route;
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.size() < 2) throw std::runtime_error("bad route " + text);
    route.kind = parts[0];
    route.port = std::stoi(parts[1]);
    if (parts.size() >= 4) {
        route.user = parts[2];
        route.password = parts[3];
    }
    return route;
}

/// One exchange of a handshake: send these bytes, then expect a fixed count or a head.
struct Step {
    std::string send;
    std::size_t expect = 0;  // 0: an HTTP head up to CR LF CR LF, status 200
    std::size_t body = 0;    // after a head: this many more bytes
};

bool ok_status(const std::string& head) {
    return head.compare(0, 12, "HTTP/1.1 200") == 0 || head.compare(0, 12, "HTTP/1.0 200") == 0;
}

std::vector<Step> tunnel_steps(const Route& route, int target_port) {
    std::string authority = "127.0.0.1:" + std::to_string(target_port);
    if (route.kind == "socks5") {
        std::vector<Step> steps;
        steps.push_back({std::string("\x05\x02\x00\x02", 4), 2});
        std::string auth{'\x01'};
        auth += static_cast<char>(route.user.size()) + route.user;
        auth += static_cast<char>(route.password.size()) + route.password;
        steps.push_back({auth, 2});
        std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        request += static_cast<char>(target_port >> 8);
        request += static_cast<char>(target_port & 0xff);
        steps.push_back({request, 10});
        return steps;
    }
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!route.user.empty()) head += "Proxy-Authorization: Basic " + base64(route.user + ":" + route.password) + "\r\n";
    return {{head + "\r\n", 0}};
}

int connect_loopback(int port, bool blocking = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) die("socket");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        die("connect");
    }
    return fd;
}

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) die("send");
        done += static_cast<std::size_t>(n);
    }
}

/// Receives a fixed count, or a head (expect == 0); returns the bytes after a head.
std::string receive_step(int fd, std::size_t expect) {
    std::string got;
    char buffer[4096];
    for (;;) {
        if (expect > 0 && got.size() >= expect) return got.substr(expect);
        std::size_t end = got.find("\r\n\r\n");
        if (expect == 0 && end != std::string::npos) {
            if (!ok_status(got)) {
                throw std::runtime_error("proxy refused: " + got.substr(0, got.find("\r\n")));
            }
            return got.substr(end + 4);
        }
        ssize_t n = ::recv(fd, buffer, expect > 0 ? std::min(sizeof buffer, expect - got.size()) : sizeof buffer, 0);
        if (n <= 0) throw std::runtime_error("closed during the handshake");
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

int open_tunnel(const Route& route, int target_port) {
    int fd = connect_loopback(route.port);
    for (const Step& step : tunnel_steps(route, target_port)) {
        send_all(fd, step.send);
        receive_step(fd, step.expect);
    }
    return fd;
}

// ---- target server ----

void serve_target(int fd) {
    static const std::string block(1 << 20, 'x');
    char request[16];
    std::size_t have = 0;
    while (have < 4) {
        ssize_t n = ::recv(fd, request + have, sizeof request - have, 0);
        if (n <= 0) return ::close(fd), void();
        have += static_cast<std::size_t>(n);
    }
    auto send_count = [&](std::uint64_t count) {
        while (count > 0) {
            std::size_t chunk = std::min<std::uint64_t>(count, block.size());
            ssize_t n = ::send(fd, block.data(), chunk, MSG_NOSIGNAL);
            if (n <= 0) return;
            count -= static_cast<std::uint64_t>(n);
        }
    };
    if (std::memcmp(request, "GET ", 4) == 0) {
        std::string head(request, have);
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return ::close(fd), void();
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t at = head.find("/bytes/");
        std::uint64_t count = at == std::string::npos ? 0 : std::stoull(head.substr(at + 7));
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count) + "\r\nConnection: close\r\n\r\n");
        send_count(count);
    } else if (request[0] == 'D') {
        while (have < 9) {
            ssize_t n = ::recv(fd, request + have, 9 - have, 0);
            if (n <= 0) return ::close(fd), void();
            have += static_cast<std::size_t>(n);
        }
        std::uint64_t count;
        std::memcpy(&count, request + 1, 8);
        send_count(count);
    } else {
        // Ping: echo 16-byte messages until the client closes.
        for (;;) {
            while (have < 16) {
                ssize_t n = ::recv(fd, request + have, 16 - have, 0);
                if (n <= 0) return ::close(fd), void();
                have += static_cast<std::size_t>(n);
            }
            if (::send(fd, request, 16, MSG_NOSIGNAL) != 16) break;
            have = 0;
        }
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

int run_target(const std::string& port_file) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die("listen");
    }
    std::ofstream(port_file + ".tmp") << ntohs(address.sin_port) << "\n";
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        auto* arg = new int(fd);
        if (pthread_create(
                &thread, &attr,
                [](void* raw) -> void* {
                    int client = *static_cast<int*>(raw);
                    delete static_cast<int*>(raw);
                    serve_target(client);
                    return nullptr;
                },
                arg) != 0) {
            delete arg;
            ::close(fd);
        }
        pthread_attr_destroy(&attr);
    }
}

// ---- measurements ----

std::string download_request(const Route& route, int target_port, std::uint64_t bytes, bool get) {
    std::string authority = "127.0.0.1:" + std::to_string(target_port);
    if (!get) {
        std::string request(9, '\0');
        request[0] = 'D';
        std::memcpy(request.data() + 1, &bytes, 8);
        return request;
    }
    if (route.kind == "socks5") {
        return "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    }
    std::string head = "GET http://" + authority + "/bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + authority +
                       "\r\n";
    if (!route.user.empty()) head += "Proxy-Authorization: Basic " + base64(route.user + ":" + route.password) + "\r\n";
    return head + "\r\n";
}

int run_bulk(const Route& route, int target_port, std::uint64_t bytes, bool get) {
    // Plain GETs through an HTTP proxy need no tunnel; through SOCKS5 they do.
    int fd = (get && route.kind != "socks5") ? connect_loopback(route.port) : open_tunnel(route, target_port);
    std::vector<char> buffer(1 << 20);
    auto start = Clock::now();
    send_all(fd, download_request(route, target_port, bytes, get));
    std::uint64_t total = 0;
    std::uint64_t expected = bytes;
    std::string head;
    bool in_head = get;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (in_head) {
            head.append(buffer.data(), static_cast<std::size_t>(n));
            std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_head = false;
            total += head.size() - end - 4;
        } else {
            total += static_cast<std::uint64_t>(n);
        }
        if (total >= expected) break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (total < expected) {
        std::fprintf(stderr, "proxy_load: short download %llu of %llu\n", static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(expected));
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}

int run_ttfb(const Route& route, int target_port, int count) {
    std::vector<double> samples;
    const std::string ping = "P" + std::string(15, 'p');
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        int fd = open_tunnel(route, target_port);
        send_all(fd, ping);
        char byte;
        if (::recv(fd, &byte, 1, 0) != 1) throw std::runtime_error("no echo");
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ::close(fd);
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%.4f %.4f\n", at(0.5), at(0.99));
    return 0;
}

long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::stringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") return std::stol(value);
        }
    }
    return -1;
}

/// Runs COUNT tunnels at once on one epoll loop: handshake, one ping, one echo.
/// Returns the file descriptors (left open when `keep`) and prints nothing.
struct Burst {
    double seconds = 0;
    int served = 0;
    std::vector<int> fds;
};

Burst run_burst_loop(const Route& route, int target_port, int count, bool keep, bool get = false) {
    struct Connection {
        int fd;
        std::size_t step = 0;
        bool sent = false;
        std::string got;
        bool done = false;
    };
    constexpr std::size_t BODY = 16;
    std::vector<Step> steps;
    // A plain GET through an HTTP proxy needs no tunnel; through SOCKS5 it does.
    if (!get || route.kind == "socks5") steps = tunnel_steps(route, target_port);
    if (get) {
        steps.push_back({download_request(route, target_port, BODY, true), 0, BODY});
    } else {
        steps.push_back({"P" + std::string(15, 'p'), 16});
    }
    int epoll = ::epoll_create1(0);
    std::vector<Connection> connections(static_cast<std::size_t>(count));
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        connections[static_cast<std::size_t>(i)].fd = connect_loopback(route.port, false);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, connections[static_cast<std::size_t>(i)].fd, &event);
    }
    Burst result;
    std::vector<epoll_event> events(256);
    auto deadline = start + std::chrono::seconds(60);
    while (result.served < count && Clock::now() < deadline) {
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
        for (int e = 0; e < n; ++e) {
            Connection& c = connections[events[static_cast<std::size_t>(e)].data.u32];
            if (c.done) continue;
            const Step& step = steps[c.step];
            if (!c.sent && (events[static_cast<std::size_t>(e)].events & EPOLLOUT)) {
                if (::send(c.fd, step.send.data(), step.send.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(step.send.size())) {
                    c.sent = true;
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.u32 = events[static_cast<std::size_t>(e)].data.u32;
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
                }
                continue;
            }
            if (!(events[static_cast<std::size_t>(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            char buffer[4096];
            ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                c.done = true;  // failed
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.got.append(buffer, static_cast<std::size_t>(got));
            bool complete = c.got.size() >= step.expect;
            if (step.expect == 0) {
                std::size_t end = c.got.find("\r\n\r\n");
                complete = end != std::string::npos && c.got.size() >= end + 4 + step.body;
                if (complete && !ok_status(c.got)) {
                    c.done = true;  // refused: not served
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                    continue;
                }
            }
            if (!complete) continue;
            c.got.clear();
            c.sent = false;
            if (++c.step == steps.size()) {
                c.done = true;
                ++result.served;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
            } else {
                epoll_event event{};
                event.events = EPOLLOUT;
                event.data.u32 = events[static_cast<std::size_t>(e)].data.u32;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
            }
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(epoll);
    for (auto& c : connections) {
        if (keep) {
            result.fds.push_back(c.fd);
        } else {
            ::close(c.fd);
        }
    }
    return result;
}

long rss_kib(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int run_burst(const Route& route, int target_port, int count, bool get) {
    long overflows = listen_overflows();
    Burst burst = run_burst_loop(route, target_port, count, false, get);
    std::printf("%.6f %d %ld\n", burst.seconds, burst.served, listen_overflows() - overflows);
    return burst.served == count ? 0 : 1;
}

int run_idle(const Route& route, int target_port, int count, long pid) {
    long before = rss_kib(pid);
    std::vector<int> fds;
    int served = 0;
    // In batches, so the measurement is of idle tunnels rather than of a burst.
    for (int done = 0; done < count; done += 100) {
        Burst batch = run_burst_loop(route, target_port, std::min(100, count - done), true);
        served += batch.served;
        fds.insert(fds.end(), batch.fds.begin(), batch.fds.end());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = rss_kib(pid);
    std::printf("%.3f %d\n", static_cast<double>(after - before) / count, served);
    for (int fd : fds) ::close(fd);
    return served == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "target") return run_target(args[1]);
        if (args.size() == 1 && args[0] == "freeport") {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            std::printf("%d\n", ntohs(address.sin_port));
            ::close(fd);
            return 0;
        }
        if (args.size() == 5 && args[0] == "bulk") {
            return run_bulk(parse_route(args[1]), std::stoi(args[2]), std::stoull(args[3]), args[4] == "get");
        }
        if (args.size() == 4 && args[0] == "ttfb") return run_ttfb(parse_route(args[1]), std::stoi(args[2]), std::stoi(args[3]));
        if ((args.size() == 4 || args.size() == 5) && args[0] == "burst") {
            return run_burst(parse_route(args[1]), std::stoi(args[2]), std::stoi(args[3]),
                             args.size() == 5 && args[4] == "get");
        }
        if (args.size() == 5 && args[0] == "idle") {
            return run_idle(parse_route(args[1]), std::stoi(args[2]), std::stoi(args[3]), std::stol(args[4]));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "proxy_load: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: see the comment at the top of proxy_load.cpp\n");
    return 2;
}
