// The relay of a tunnel and the socket layer under it: what is sent just before a close arrives
// whole, a reset ends the pipe, and a stopped listener refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "proxy/proxy_bridge.h"
#include "proxy/proxy_responses.h"
#include "proxy_test_support.h"

using namespace bexlor::proxy_test;
using bexlor::proxy::CONNECTION_ESTABLISHED;
using bexlor::proxy::LocalProxyBridge;
using bexlor::proxy::UpstreamProxy;

namespace {

/// Both ends of one loopback TCP connection.
struct SocketPair {
    Socket near, far;
};

SocketPair connected_pair() {
    Socket listener = Socket::listen_loopback(4);
    SocketPair pair;
    pair.near = Socket::connect("127.0.0.1", listener.local_port(), 5s);
    std::optional<Socket> accepted = listener.accept(5s);
    if (!accepted) throw std::runtime_error("no connection arrived");
    pair.far = std::move(*accepted);
    return pair;
}

/// A tunnel through a bridge: the browser's end after the 200 and the upstream's end after
/// its SOCKS5 reply.
struct RelayFixture {
    RelayFixture() {
        Socket upstream_listener = Socket::listen_loopback(4);
        bridge = std::make_unique<LocalProxyBridge>(UpstreamProxy{"socks5", "127.0.0.1", upstream_listener.local_port(), "", ""});
        browser = connect_local(bridge->start());
        browser.send_all("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
        std::optional<Socket> accepted = upstream_listener.accept(5s);
        if (!accepted) throw std::runtime_error("the bridge did not connect upstream");
        upstream = std::move(*accepted);
        serve_socks5_connect(upstream);
        if (receive_exact(browser, CONNECTION_ESTABLISHED.size()) != CONNECTION_ESTABLISHED) {
            throw std::runtime_error("no 200 from the bridge");
        }
    }
    std::unique_ptr<LocalProxyBridge> bridge;
    Socket browser, upstream;
};

std::string pattern(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) % 251);
    return out;
}

struct CloseCase {
    const char* name;
    bool browser_closes;
    std::size_t last_bytes;
};

class RelayClose : public ::testing::TestWithParam<CloseCase> {};

// The closing side's last bytes (more than the relay takes at once, and a single byte) reach
// the other side before the relay closes it; the closing side is closed too.
TEST_P(RelayClose, LastBytesArriveThenBothSidesClose) {
    const CloseCase& c = GetParam();
    RelayFixture fixture;
    Socket& closer = c.browser_closes ? fixture.browser : fixture.upstream;
    Socket& other = c.browser_closes ? fixture.upstream : fixture.browser;
    const std::string last = pattern(c.last_bytes, 5);
    std::thread sender([&] {
        closer.send_all(last);
        ::shutdown(static_cast<int>(closer.native()), SHUT_WR);
    });
    const std::string received = receive_all(other);
    sender.join();
    EXPECT_TRUE(received == last) << received.size() << " of " << last.size() << " bytes";
    EXPECT_EQ(receive_all(closer), "");
}

INSTANTIATE_TEST_SUITE_P(Sides, RelayClose,
                         ::testing::Values(CloseCase{"BrowserOneByte", true, 1},
                                           CloseCase{"BrowserManyChunks", true, 3 * 1024 * 1024 + 7},
                                           CloseCase{"UpstreamOneByte", false, 1},
                                           CloseCase{"UpstreamManyChunks", false, 3 * 1024 * 1024 + 7}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Relay, ResetByOnePeerClosesTheOther) {
    RelayFixture fixture;
    fixture.browser.send_all("ping");
    ASSERT_EQ(receive_exact(fixture.upstream, 4), "ping");
    linger abort_on_close{1, 0};
    ::setsockopt(static_cast<int>(fixture.upstream.native()), SOL_SOCKET, SO_LINGER, &abort_on_close,
                 sizeof abort_on_close);
    fixture.upstream.close();  // sends a reset
    EXPECT_EQ(receive_all(fixture.browser), "");
}

// A browser or helper started by this process must not inherit the agent's sockets.
TEST(Sockets, ListenedConnectedAndAcceptedAreCloseOnExec) {
    Socket listener = Socket::listen_loopback(4);
    SocketPair pair = connected_pair();
    for (const Socket* socket : {&listener, &pair.near, &pair.far}) {
        const int flags = ::fcntl(static_cast<int>(socket->native()), F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
}

// An accepted socket sends small writes at once, whether it takes TCP_NODELAY from its listener
// or gets it set; try_accept() gives it non-blocking in the same call, accept() blocking.
TEST(Sockets, AcceptedSocketsHaveNoDelayAndTheAskedBlocking) {
    Socket listener = Socket::listen_loopback(4);
    listener.set_nonblocking();
    Socket first = Socket::connect("127.0.0.1", listener.local_port(), 5s);
    Socket second = Socket::connect("127.0.0.1", listener.local_port(), 5s);
    std::optional<Socket> waited = listener.accept(5s);
    std::optional<Socket> polled;
    for (int attempt = 0; attempt < 100 && !polled; ++attempt) {
        polled = listener.try_accept();
        if (!polled) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waited && polled);
    for (const auto& [socket, nonblocking] : {std::pair{&*waited, false}, std::pair{&*polled, true}}) {
        const int fd = static_cast<int>(socket->native());
        int nodelay = 0;
        socklen_t length = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
        EXPECT_NE(nodelay, 0);
        EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

// Whether or not the system wakes a waiting accept() at once, the wait ends with an error
// and the port refuses new connections.
TEST(Listener, StopListeningEndsTheWaitAndRefuses) {
    Socket listener = Socket::listen_loopback(4);
    const int port = listener.local_port();
    bool failed = false;
    std::thread waiter([&] {
        for (int attempt = 0; attempt < 5 && !failed; ++attempt) {
            try {
                if (listener.accept(2s)) return;
            } catch (const bexlor::platform::SocketError&) {
                failed = true;
            }
        }
    });
    std::this_thread::sleep_for(100ms);
    listener.stop_listening();
    waiter.join();
    EXPECT_TRUE(failed);
    EXPECT_THROW(Socket::connect("127.0.0.1", port, 2s), bexlor::platform::SocketError);
}

}  // namespace
