// Who the agent serves and for how long it waits: only its own user, a bounded number of
// connections at once, a whole request head within its time, and on through a full
// descriptor table.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "proxy/proxy_bridge.h"
#include "proxy_test_support.h"
#include "wait_until.h"

using namespace bexlor::proxy;
using namespace bexlor::proxy_test;
namespace fs = std::filesystem;

namespace {

const std::string OK_200 = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\n";

/// A SOCKS5 upstream whose every target answers one plain HTTP response.
void answering_upstream(Socket& s) {
    serve_socks5_connect(s);
    receive_head(s);  // read, so that closing is not a reset
    s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

/// curl's exit status for a plain GET through the proxy, run with `prefix` (another user, say).
int curl_through(int proxy_port, std::vector<std::string> prefix, const fs::path& output) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {bexlor::test::find_program("curl").string(), "-sS", "--max-time", "20", "-x",
                             "http://127.0.0.1:" + std::to_string(proxy_port), "http://127.0.0.1:9/"});
    bexlor::platform::ProcessOptions options;
    options.std_out_file = output;
    options.std_err = bexlor::platform::StdStream::Discard;
    return bexlor::platform::Process::start(argv, options).wait(30s);
}

TEST(AgentAccess, AnotherUsersClientGetsNothingAndIsLoggedOnce) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "running a client as another user needs root";
    for (const char* program : {"setpriv", "curl"}) {
        if (bexlor::test::find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    bexlor::test::TempDir dir;
    ScriptedServer upstream(answering_upstream);
    AgentProcess agent(dir.path(), agent_config("socks5", upstream.port()));
    const std::vector<std::string> as_nobody{bexlor::test::find_program("setpriv").string(),
                                             "--reuid=" + std::to_string(nobody->pw_uid),
                                             "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_NE(curl_through(agent.port(), as_nobody, dir / "nobody.txt"), 0);
        EXPECT_EQ(bexlor::test::read_file(dir / "nobody.txt"), "");
    }
    EXPECT_EQ(upstream.connections(), 0);

    EXPECT_EQ(curl_through(agent.port(), {}, dir / "own.txt"), 0);
    EXPECT_EQ(bexlor::test::read_file(dir / "own.txt"), "hello");

    const std::string log = bexlor::test::read_file(agent.log_path);
    EXPECT_EQ(count_lines_with(log, " WARNING root proxy_client_refused reason=other_user owner=uid=" +
                                        std::to_string(nobody->pw_uid) + "\n"),
              1u)
        << log;
}

// Past the descriptor limit accept() fails; the agent waits and goes on, rather than closing
// its port for good.
TEST(AgentAccess, ServesOnAfterRunningOutOfDescriptors) {
    const fs::path prlimit = bexlor::test::find_program("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
    bexlor::test::TempDir dir;
    ScriptedServer upstream(answering_upstream);
    AgentProcess agent(dir.path(), agent_config("socks5", upstream.port()), {prlimit.string(), "--nofile=32:32"});

    std::vector<Socket> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connect_local(agent.port()));
    Socket waiting = connect_local(agent.port());
    waiting.send_all("GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n");
    // The idle ones close only once the agent has run out: closed early, each would give its
    // descriptor back as soon as it is accepted.
    const std::string paused = " WARNING root proxy_accept_paused error=\"accept: Too many open files\"\n";
    std::string log;
    EXPECT_TRUE(bexlor::test::wait_until(
        [&] { return (log = bexlor::test::read_file(agent.log_path)).find(paused) != std::string::npos; }, 10s, 100ms))
        << log;
    idle.clear();
    EXPECT_NE(receive_all(waiting).find("\r\n\r\nhello"), std::string::npos);
    EXPECT_NE(exchange(agent.port(), "GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n").find("\r\n\r\nhello"),
              std::string::npos);
    EXPECT_FALSE(agent.process().poll().has_value());
}

struct BridgeWithLimits {
    explicit BridgeWithLimits(BridgeLimits limits)
        : upstream([](Socket& s) {
              serve_socks5_connect(s);
              s.send_all("tunnel");
          }),
          bridge(UpstreamProxy{"socks5", "127.0.0.1", upstream.port(), "", ""}, limits) {
        port = bridge.start();
    }
    ScriptedServer upstream;
    LocalProxyBridge bridge;
    int port = 0;
};

TEST(BridgeCaps, ConnectionsPastTheCapWaitUntilOneEnds) {
    BridgeWithLimits fixture(BridgeLimits{.max_connections = 2, .head_time = 20s});
    Socket first = connect_local(fixture.port);
    Socket second = connect_local(fixture.port);
    Socket third = connect_local(fixture.port);
    third.send_all("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(nothing_arrives(third, 500ms));
    first.close();
    EXPECT_EQ(receive_exact(third, OK_200.size() + 6), OK_200 + "tunnel");
}

// A client that sends a byte now and then, each within the time a receive may take, is still
// closed once the whole head has taken longer than its time.
TEST(BridgeCaps, TheWholeHeadHasOneDeadline) {
    BridgeWithLimits fixture(BridgeLimits{.max_connections = MAX_CONNECTIONS, .head_time = 1500ms});
    Socket dribbler = connect_local(fixture.port);
    const std::string head = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nX-Slow: " + std::string(40, 'x');
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        try {
            dribbler.send_all(head.substr(i, 1));
        } catch (const bexlor::platform::SocketError&) {
            closed = true;
        }
        closed = closed || !nothing_arrives(dribbler, 250ms);
    }
    EXPECT_TRUE(closed) << "still open after " << head.size() * 250 << " ms of dribbling";
    EXPECT_EQ(fixture.upstream.connections(), 0);
}

}  // namespace
