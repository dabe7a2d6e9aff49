// One browser connection carries one request to one server, and only a request a browser
// sends its proxy: through either kind of upstream, against scripted upstreams that show the
// exact bytes that reached them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <optional>
#include <thread>

#include "proxy/proxy_bridge.h"
#include "proxy_test_support.h"

using namespace bexlor::proxy;
using namespace bexlor::proxy_test;
namespace proxy_test = bexlor::proxy_test;

namespace {

const std::string OK_200 = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\n";
const char* const SCHEMES[] = {"socks5", "http"};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

void send_quietly(Socket& socket, const std::string& data) {
    try {
        socket.send_all(data);
    } catch (const bexlor::platform::SocketError&) {
        // The bridge may have closed already: what it read is what counts.
    }
}

/// Everything until the peer closes; nullopt when it has not closed within 10 s.
std::optional<std::string> receive_until_closed(Socket& socket) {
    socket.set_timeout(10s);
    std::string out;
    char buffer[65536];
    try {
        for (;;) {
            const std::size_t got = socket.receive(buffer, sizeof buffer);
            if (got == 0) return out;
            out.append(buffer, got);
        }
    } catch (const bexlor::platform::SocketError& error) {
        if (error.timed_out()) return std::nullopt;
        return out;  // a reset closes too
    }
}

/// A head and the `body_size` bytes after it, read in chunks (the bridge sends nothing more
/// until the peer answers).
std::string receive_message(Socket& socket, std::size_t body_size = 0) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const std::size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos && out.size() >= end + 4 + body_size) return out;
        const std::size_t got = socket.receive(buffer, sizeof buffer);
        if (got == 0) return out;
        out.append(buffer, got);
    }
}

/// A bridge on a scripted upstream of `scheme`: a SOCKS5 upstream's script sees the target
/// server's side of the tunnel; an HTTP upstream's script is the proxy itself.
struct Fixture {
    Fixture(const std::string& scheme, std::function<void(Socket&)> script)
        : upstream([scheme, script = std::move(script)](Socket& s) {
              if (scheme == "socks5") serve_socks5_connect(s);
              script(s);
          }),
          bridge(UpstreamProxy{scheme, "127.0.0.1", upstream.port(), "", ""}) {
        port = bridge.start();
    }
    ScriptedServer upstream;
    LocalProxyBridge bridge;
    int port = 0;
};

// Origin form ("//" paths included), the asterisk form and the authority form of a plain
// request are not what a browser sends its proxy: a page rebinding its name to 127.0.0.1
// would. Names DNS cannot look up are refused as well; none of them reaches an upstream.
class RefusedTargets : public ::testing::TestWithParam<std::tuple<std::string, const char*>> {};

TEST_P(RefusedTargets, Get400AndTouchNoUpstream) {
    const auto& [head, scheme] = GetParam();
    Fixture fixture(scheme, [](Socket& s) { s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    const std::string answer = proxy_test::exchange(fixture.port, head);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << answer;
    EXPECT_EQ(fixture.upstream.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedTargets,
    ::testing::Combine(
        ::testing::Values("GET //evil.example/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET //127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET /\\evil.example/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET http://user@127.0.0.1:9/ HTTP/1.1\r\n\r\n",
                          "CONNECT " + std::string(254, 'a') + ":443 HTTP/1.1\r\n\r\n",
                          "CONNECT " + std::string(100000, 'a') + ":443 HTTP/1.1\r\n\r\n",
                          "GET http://" + std::string(300, 'a') + "/ HTTP/1.1\r\n\r\n"),
        ::testing::ValuesIn(SCHEMES)));

TEST(RefusedTargets, A253ByteNameStillGoesThroughEitherUpstream) {
    const std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(61, 'd');
    ASSERT_EQ(name.size(), 253u);
    Fixture socks("socks5", [](Socket& s) { s.send_all("up"); });
    EXPECT_EQ(proxy_test::exchange(socks.port, "CONNECT " + name + ":443 HTTP/1.1\r\n\r\n"), OK_200 + "up");
    std::promise<std::string> seen;
    Fixture http("http", [&](Socket& s) {
        seen.set_value(receive_message(s));
        s.send_all("HTTP/1.1 200 OK\r\n\r\nup");
    });
    EXPECT_EQ(proxy_test::exchange(http.port, "CONNECT " + name + ":443 HTTP/1.1\r\n\r\n"), OK_200 + "up");
    EXPECT_EQ(status_line(seen.get_future().get()), "CONNECT " + name + ":443 HTTP/1.1");
}

// A browser that sent half a request and left: nothing reaches any upstream.
TEST(RefusedTargets, AHalfSentRequestReachesNoUpstream) {
    for (const char* scheme : SCHEMES) {
        Fixture fixture(scheme, [](Socket&) {});
        for (int i = 0; i < 5; ++i) {
            Socket browser = connect_local(fixture.port);
            browser.send_all("GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n");
            ::shutdown(static_cast<int>(browser.native()), SHUT_WR);
            EXPECT_EQ(receive_all(browser), "") << scheme;
        }
        EXPECT_EQ(fixture.upstream.connections(), 0) << scheme;
    }
}

struct PipelineCase {
    const char* name;
    std::string first;         // the browser's first request, body included
    std::string second;        // a further request on the same connection
    bool second_after_answer;  // sent once the first answer has arrived, else in the same write
    std::string answer;        // what the server sends after the first request (maybe more than one answer)
    std::string browser_gets;  // the first answer, as the browser gets it
};

const std::string NEXT = "GET http://127.0.0.1:1002/second HTTP/1.1\r\nHost: 127.0.0.1:1002\r\n\r\n";
const std::string AGAIN = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";
const std::string OK_ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_CLOSED = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";

/// The first request as the upstream of `scheme` gets it: in origin form for the server behind
/// SOCKS5, in absolute form for an HTTP proxy; asked to close either way.
std::string as_forwarded(const std::string& request, const std::string& scheme) {
    const std::size_t line_end = request.find("\r\n");
    std::string line = request.substr(0, line_end);
    if (scheme == "socks5") {
        const std::size_t target = line.find(' ') + 1;
        const std::size_t path = line.find('/', target + 7);
        line.erase(target, path - target);
    }
    return line + "\r\nConnection: close" + request.substr(line_end);
}

class Pipelining : public ::testing::TestWithParam<std::tuple<PipelineCase, const char*>> {};

// The server here keeps its connection and answers whatever comes, as if it ignored the close,
// and closes only when the test ends: only the bridge stands between a second request and it,
// and only the bridge can end the browser's connection after the answer.
TEST_P(Pipelining, OnlyTheFirstRequestReachesTheServerAndOnlyItsAnswerComesBack) {
    const PipelineCase c = std::get<0>(GetParam());
    const std::string scheme = std::get<1>(GetParam());
    const std::string expected = as_forwarded(c.first, scheme);
    std::promise<std::string> server_got;
    std::promise<void> test_ended;
    std::shared_future<void> ended = test_ended.get_future().share();
    Fixture fixture(scheme, [&, ended](Socket& s) {
        std::string got = receive_exact(s, expected.size());
        if (got == expected) s.send_all(c.answer);
        got += receive_all(s);  // until the bridge closes
        server_got.set_value(got);
        ended.wait_for(20s);
    });
    Socket browser = connect_local(fixture.port);
    if (c.second_after_answer) {
        browser.send_all(c.first);
        EXPECT_EQ(receive_exact(browser, c.browser_gets.size()), c.browser_gets);
        send_quietly(browser, c.second);
        EXPECT_EQ(receive_until_closed(browser), std::optional<std::string>(""));
    } else {
        browser.send_all(c.first + c.second);
        EXPECT_EQ(receive_until_closed(browser), std::optional<std::string>(c.browser_gets));
    }
    EXPECT_EQ(server_got.get_future().get(), expected);
    test_ended.set_value();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Pipelining,
    ::testing::Combine(
        ::testing::Values(
            PipelineCase{"InOneWrite", "GET http://127.0.0.1:1001/a HTTP/1.1\r\nHost: 127.0.0.1:1001\r\n\r\n", NEXT,
                         false, OK_ANSWER, OK_CLOSED},
            PipelineCase{"AfterTheFirstAnswer", "GET http://127.0.0.1:1001/a HTTP/1.1\r\nHost: 127.0.0.1:1001\r\n\r\n",
                         NEXT, true, OK_ANSWER, OK_CLOSED},
            PipelineCase{"ServerThatAnswersAgain", "GET http://127.0.0.1:1001/a HTTP/1.1\r\nHost: h\r\n\r\n", NEXT,
                         false, OK_ANSWER + AGAIN, OK_CLOSED},
            PipelineCase{"ChunkedBodyThenASecondRequest",
                         "POST http://127.0.0.1:1001/a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "4\r\nwiki\r\n0\r\nX-T: 1\r\n\r\n",
                         NEXT, false, OK_ANSWER, OK_CLOSED},
            PipelineCase{"LengthBodyThenASecondRequest",
                         "POST http://127.0.0.1:1001/a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody", NEXT, false,
                         OK_ANSWER + AGAIN, OK_CLOSED},
            PipelineCase{"ChunkedAnswerEndsTheConnection", "GET http://127.0.0.1:1001/a HTTP/1.1\r\nHost: h\r\n\r\n",
                         NEXT, true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + AGAIN,
                         "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
            PipelineCase{"HeadRequestsAnswerEndsWithItsHead", "HEAD http://127.0.0.1:1001/a HTTP/1.1\r\nHost: h\r\n\r\n",
                         NEXT, false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + AGAIN,
                         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n"}),
        ::testing::ValuesIn(SCHEMES)),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param);
    });

TEST(Pipelining, ABodyThatStopsBeforeItsEndIsNotCompletedByTheNextRequest) {
    for (const char* scheme : SCHEMES) {
        const std::string first = "POST http://127.0.0.1:1001/a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
        const std::string expected = as_forwarded(first, scheme) + "0123456789";
        std::promise<std::string> server_got;
        Fixture fixture(scheme, [&](Socket& s) {
            std::string got = receive_exact(s, expected.size());
            s.send_all(OK_ANSWER + AGAIN);
            server_got.set_value(got + receive_all(s));
        });
        Socket browser = connect_local(fixture.port);
        browser.send_all(first + "01234");
        std::this_thread::sleep_for(50ms);
        browser.send_all("56789" + NEXT);
        EXPECT_EQ(receive_all(browser), OK_CLOSED) << scheme;
        EXPECT_EQ(server_got.get_future().get(), expected) << scheme;
    }
}

// A WebSocket's connection becomes a tunnel once its server switches protocols: then bytes go
// both ways without framing.
TEST(Pipelining, AnUpgradedConnectionIsATunnel) {
    for (const char* scheme : SCHEMES) {
        const std::string first =
            "GET http://127.0.0.1:1001/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
        Fixture fixture(scheme, [&](Socket& s) {
            receive_message(s);
            s.send_all("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
            s.send_all(receive_exact(s, 4) + "!");
        });
        Socket browser = connect_local(fixture.port);
        browser.send_all(first);
        const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
        EXPECT_EQ(receive_exact(browser, switched.size()), switched) << scheme;
        browser.send_all("ping");
        EXPECT_EQ(receive_all(browser), "ping!") << scheme;
    }
}

struct LimitCase {
    const char* name;
    std::size_t head_size;
    bool accepted;
};

/// A head of exactly `size` bytes that starts with `start_line`.
std::string head_of(const std::string& start_line, std::size_t size) {
    std::string head = start_line + "\r\nX-Fill: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

/// Sends `bytes` in two writes, the second crossing HEADER_LIMIT with the end of the head.
void send_crossing_the_limit(Socket& socket, const std::string& bytes) {
    send_quietly(socket, bytes.substr(0, HEADER_LIMIT - 100));
    std::this_thread::sleep_for(50ms);
    send_quietly(socket, bytes.substr(HEADER_LIMIT - 100));
}

const LimitCase LIMIT_CASES[] = {{"AtTheLimit", HEADER_LIMIT, true}, {"OneByteOver", HEADER_LIMIT + 1, false}};

class BridgeHeadLimits : public ::testing::TestWithParam<std::tuple<LimitCase, const char*>> {};

TEST_P(BridgeHeadLimits, RequestHeadWithItsBodyInTheReadThatCrosses) {
    const LimitCase c = std::get<0>(GetParam());
    Fixture fixture(std::get<1>(GetParam()), [](Socket& s) {
        receive_message(s, 4);
        s.send_all("HTTP/1.1 204 No Content\r\n\r\n");
    });
    Socket browser = connect_local(fixture.port);
    std::string head = head_of("POST http://127.0.0.1:9/ HTTP/1.1\r\nContent-Length: 4", c.head_size);
    send_crossing_the_limit(browser, head + "body");
    EXPECT_EQ(receive_all(browser), c.accepted ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                                               : bad_gateway("HTTP headers are too large."));
    EXPECT_EQ(fixture.upstream.connections(), c.accepted ? 1 : 0);
}

TEST_P(BridgeHeadLimits, AnswerHeadWithItsBodyInTheReadThatCrosses) {
    const LimitCase c = std::get<0>(GetParam());
    Fixture fixture(std::get<1>(GetParam()), [c](Socket& s) {
        receive_message(s);
        send_crossing_the_limit(s, head_of("HTTP/1.1 200 OK\r\nContent-Length: 2", c.head_size) + "ok");
        receive_all(s);
    });
    const std::string answer = proxy_test::exchange(fixture.port, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: h\r\n\r\n");
    if (c.accepted) {
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.size(), c.head_size + std::string("Connection: close\r\nok").size());
    } else {
        EXPECT_EQ(answer, bad_gateway("HTTP headers are too large."));
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, BridgeHeadLimits, ::testing::Combine(::testing::ValuesIn(LIMIT_CASES), ::testing::ValuesIn(SCHEMES)),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    std::get<1>(param_info.param);
                         });

// Only an HTTP upstream answers a CONNECT with a head.
TEST(BridgeHeadLimits, ConnectAnswerHeadWithTunnelBytesInTheReadThatCrosses) {
    for (const LimitCase& c : LIMIT_CASES) {
        Fixture fixture("http", [&c](Socket& s) {
            receive_message(s);
            // Closing then ends the tunnel after "first".
            send_crossing_the_limit(s, head_of("HTTP/1.1 200 Connection established", c.head_size) + "first");
        });
        EXPECT_EQ(proxy_test::exchange(fixture.port, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n"),
                  c.accepted ? OK_200 + "first" : bad_gateway("HTTP headers are too large."))
            << c.name;
    }
}

}  // namespace
