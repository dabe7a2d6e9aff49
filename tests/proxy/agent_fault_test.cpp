// Two thousand connections broken in every way a browser or an upstream can break them end
// only themselves: afterwards the agent holds the descriptors and threads it held before,
// and serves.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include "proxy_test_support.h"
#include "wait_until.h"

using namespace bexlor::proxy_test;
namespace fs = std::filesystem;

namespace {

constexpr int CONNECTIONS = 2000;
constexpr int CLIENT_THREADS = 4;
const std::string OK_200 = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\n";

std::size_t count_entries(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

/// SOCKS5 upstream whose behaviour is chosen by the target port the agent asks for.
void misbehaving_upstream(Socket& s) {
    Socks5Request request;
    std::string greeting = receive_exact(s, 2);
    receive_exact(s, static_cast<unsigned char>(greeting[1]));
    s.send_all(std::string("\x05\x00", 2));
    std::string head = receive_exact(s, 10);
    if (head.size() < 10) return;
    int port = static_cast<unsigned char>(head[8]) * 256 + static_cast<unsigned char>(head[9]);
    switch (port) {
        case 1:  // closes in the middle of its reply
            s.send_all(std::string("\x05\x00", 2));
            return;
        case 3:  // a short answer, then gone in the middle of the stream
            s.send_all(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10) + std::string(100, 'x'));
            return;
        default:  // echoes until the other side goes
            s.send_all(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
            for (;;) {
                char buffer[4096];
                std::size_t got = s.receive(buffer, sizeof buffer);
                if (got == 0) return;
                s.send_all(buffer, got);
            }
    }
}

void vanish(Socket& socket) {
    // A reset instead of an orderly close, as when a browser process dies.
    linger abort{1, 0};
    ::setsockopt(static_cast<int>(socket.native()), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.close();
}

void break_one_connection(int agent_port, int kind) {
    Socket browser = connect_local(agent_port);
    switch (kind) {
        case 0:  // connects and closes
            break;
        case 1:  // half a head, then an orderly close
            browser.send_all("GET http://example.com/ HTTP/1.1\r\nHost: exa");
            break;
        case 2:  // binary garbage that happens to hold a blank line
            browser.send_all(std::string("\x16\x03\x01\x00\xff\r\n\r\n\x00\x01", 11));
            receive_all(browser);
            break;
        case 3:  // a request line with two spaces; leaves without reading the answer
            browser.send_all("GET  / HTTP/1.1\r\n\r\n");
            break;
        case 4:  // the upstream closes during its handshake
            browser.send_all("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
            receive_all(browser);
            break;
        case 5:  // a tunnel whose browser dies mid-stream
            browser.send_all("CONNECT 127.0.0.1:4 HTTP/1.1\r\n\r\ndata");
            receive_exact(browser, OK_200.size() + 4);
            vanish(browser);
            break;
        case 6:  // a tunnel whose upstream dies mid-stream
            browser.send_all("CONNECT 127.0.0.1:3 HTTP/1.1\r\n\r\n");
            receive_all(browser);
            break;
        case 7:  // half a head, then a reset
            browser.send_all("CONNECT 127.0.0.1:4 HTT");
            vanish(browser);
            break;
        case 8: {  // an oversized head
            std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(1100000, 'z');
            try {
                browser.send_all(huge);
            } catch (const bexlor::platform::SocketError&) {
            }
            receive_all(browser);
            break;
        }
    }
}

std::size_t settle(const fs::path& dir, std::size_t target) {
    std::size_t now = 0;
    bexlor::test::wait_until([&] { return (now = count_entries(dir)) == target; }, 30s, 50ms);
    return now;
}

TEST(AgentFaults, TwoThousandBrokenConnectionsLeakNothing) {
    bexlor::test::TempDir dir;
    ScriptedServer upstream(misbehaving_upstream);
    AgentProcess agent(dir.path(), agent_config("socks5", upstream.port(), "user", "pass"));
    const fs::path proc = fs::path("/proc") / std::to_string(agent.pid());

    // One good exchange first, so anything made once per process already exists.
    EXPECT_EQ(exchange(agent.port(), "CONNECT 127.0.0.1:3 HTTP/1.1\r\n\r\n"), OK_200 + std::string(100, 'x'));
    std::this_thread::sleep_for(200ms);
    const std::size_t fds_before = count_entries(proc / "fd");
    const std::size_t threads_before = settle(proc / "task", 2);  // main and accept threads

    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < CLIENT_THREADS; ++t) {
        clients.emplace_back([&] {
            for (int i = next++; i < CONNECTIONS; i = next++) {
                try {
                    break_one_connection(agent.port(), i % 100 == 99 ? 8 : i % 8);
                } catch (const std::exception&) {
                    // Resets are expected; the checks below are what matter.
                }
            }
        });
    }
    for (auto& client : clients) client.join();

    EXPECT_EQ(settle(proc / "fd", fds_before), fds_before);
    EXPECT_EQ(settle(proc / "task", threads_before), threads_before);
    EXPECT_FALSE(agent.process().poll().has_value());

    Socket browser = connect_local(agent.port());
    browser.send_all("CONNECT 127.0.0.1:4 HTTP/1.1\r\n\r\nstill-serving");
    EXPECT_EQ(receive_exact(browser, OK_200.size() + 13), OK_200 + "still-serving");
}

}  // namespace
