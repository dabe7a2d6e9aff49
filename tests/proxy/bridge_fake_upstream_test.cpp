// The bridge against scripted upstreams, for exact bytes and for failures real proxies
// do not produce on demand.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include "proxy/proxy_bridge.h"
#include "proxy_test_support.h"

using namespace bexlor::proxy;
using namespace bexlor::proxy_test;

namespace {

// Runs the bridge inside the test process, with the test playing the browser and a scripted server
// playing the upstream proxy. A script reads and writes raw SOCKS5 or HTTP and hands what it saw
// to the test through a promise, declared before the fixture so that it outlives the script. The
// test then compares those bytes, and the browser's answer, with exact expected strings. The cases
// go from handshakes and their failures through header rewriting and size limits to relaying and
// stopping. Gates and short sleeps fix the order of events where timing is the point.
const std::string OK_200 = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\n";

// Builds binary strings from numbers. Zero bytes are kept, so `bytes({5, 0})` has length 2, and
// values above 127 such as 0xbb need no cast at the call.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

/// A bridge whose upstream is a scripted server.
struct BridgeOnScript {
    BridgeOnScript(const std::string& scheme, ScriptedServer::Script script, std::string user = "",
                   std::string password = "")
        : upstream(std::move(script)),
          bridge(UpstreamProxy{scheme, "127.0.0.1", upstream.port(), std::move(user), std::move(password)}) {
        port = bridge.start();
    }
    // Order matters: members are initialized as declared, and the bridge's initializer reads
    // `upstream.port()`. Destruction runs the other way, so the bridge goes before its upstream.
    ScriptedServer upstream;
    LocalProxyBridge bridge;
    int port = 0;
};

TEST(BridgeSocks5, ConnectAnswers200OnlyAfterTheUpstreamReplyAndThenRelays) {
    std::promise<void> reply_now;
    auto reply_gate = reply_now.get_future().share();
    std::promise<std::string> request_seen;
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        // With no user set the greeting is three bytes: version, method count, and the single
        // method 0.
        std::string greeting = receive_exact(s, 3);
        s.send_all(bytes({5, 0}));
        // Four header bytes, a length byte, the 11 letters of `example.com` and two port bytes.
        std::string request = receive_exact(s, 4 + 1 + 11 + 2);
        request_seen.set_value(greeting + request);
        // Holds back the reply to the connect request until the test has seen that the browser got
        // nothing.
        reply_gate.wait();
        s.send_all(bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}));
        EXPECT_EQ(receive_exact(s, 4), "ping");
        s.send_all("pong");
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    // Address type 3 sends the name itself, so the bridge does not resolve it. The port is
    // big-endian: 1 * 256 + 0xbb (187) = 443.
    EXPECT_EQ(request_seen.get_future().get(),
              bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xbb}));
    // The request has reached the upstream by now, so a bridge that answered too early would be
    // caught in this window.
    EXPECT_TRUE(nothing_arrives(browser, 200ms));
    reply_now.set_value();
    EXPECT_EQ(receive_exact(browser, OK_200.size()), OK_200);
    browser.send_all("ping");
    EXPECT_EQ(receive_exact(browser, 4), "pong");
}

TEST(BridgeSocks5, MethodTwoWithoutUserGetsEmptyCredentials) {
    std::promise<std::string> sub_negotiation;
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        receive_exact(s, 3);
        // Selects user and password although the three-byte greeting offered no such method; the
        // bridge goes along.
        s.send_all(bytes({5, 2}));
        sub_negotiation.set_value(receive_exact(s, 3));
        s.send_all(bytes({1, 0}));
        receive_exact(s, 10);
        s.send_all(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT 10.1.2.3:80 HTTP/1.1\r\n\r\n");
    // Sub-negotiation version 1, then a zero length for the user and another for the password.
    EXPECT_EQ(sub_negotiation.get_future().get(), bytes({1, 0, 0}));
}

TEST(BridgeSocks5, SendsUserAndPasswordWhenOffered) {
    std::promise<std::string> exchange_seen;
    BridgeOnScript fixture(
        "socks5",
        [&](Socket& s) {
            // A configured user adds a method, so the greeting grows to four bytes: 5, 2, then
            // methods 0 and 2.
            std::string seen = receive_exact(s, 4);
            s.send_all(bytes({5, 2}));
            // Version, length, user, length, password. Lengths count bytes, not letters: `álice`
            // is 6 because `á` takes two bytes in UTF-8. The colon in the password is plain data
            // here.
            seen += receive_exact(s, 1 + 1 + 6 + 1 + 8);
            s.send_all(bytes({1, 0}));
            // An IPv4 literal travels as address type 1 with four raw bytes, not as a name; 8080
            // becomes 0x1f 0x90.
            std::string request = receive_exact(s, 4 + 4 + 2);
            exchange_seen.set_value(seen + request);
            s.send_all(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        },
        "álice", "pa:ss wd");
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT 10.1.2.3:8080 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(exchange_seen.get_future().get(), bytes({5, 2, 0, 2}) + bytes({1, 6}) + "álice" + bytes({8}) +
                                                    "pa:ss wd" + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}));
    EXPECT_EQ(receive_exact(browser, OK_200.size()), OK_200);
}

// One upstream misbehaviour and the 502 it must lead to. `name` becomes the test's suffix, and an
// empty `user` also means a shorter greeting.
struct Socks5Failure {
    const char* name;
    std::string user;
    std::string script_reply;  // sent after the greeting; then the server closes
    std::string message;
    std::string fault = {};  // the upstream's fault the 502 names, if any
};

class BridgeSocks5Failures : public ::testing::TestWithParam<Socks5Failure> {};

TEST_P(BridgeSocks5Failures, Answer502WithTheMessage) {
    const Socks5Failure& c = GetParam();
    BridgeOnScript fixture(
        "socks5",
        [&](Socket& s) {
            // The greeting is one byte longer when a user is set, because a second method is
            // offered.
            receive_exact(s, c.user.empty() ? 3 : 4);
            std::string reply = c.script_reply;
            // The reply to the greeting comes first; the rest only after the next request.
            s.send_all(reply.substr(0, 2));
            if (reply.size() > 2) {
                s.set_timeout(2s);
                // One read takes whatever comes next, a login or a connect request, since the rows
                // differ. The buffer holds either: the longest login is 1 + 1 + 255 + 1 + 255 =
                // 513 bytes.
                char buffer[600];
                s.receive(buffer, sizeof buffer);
                s.send_all(reply.substr(2));
            }
        },
        c.user, "secret");
    std::string answer = exchange(fixture.port, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, bad_gateway(c.message, c.fault));
}

// Bytes from the third on answer the request after the greeting. `BadSubNegotiation` sends {5, 2},
// then {1, 1}, a nonzero status; `SubNegotiationVersion` has status 0 but version 5 where 1
// belongs. `LongUser` is one byte more than a length byte can state, and names no fault since the
// upstream did nothing wrong. `ReplyCode5` needs just the reply's first four bytes.
// `ClosedMidReply` stops after two of those, and `ClosedAfterGreeting` after one byte of the
// method answer.
INSTANTIATE_TEST_SUITE_P(
    Replies, BridgeSocks5Failures,
    ::testing::Values(
        Socks5Failure{"Method255", "", bytes({5, 255}), "SOCKS5 proxy rejected authentication methods.", "login"},
        Socks5Failure{"WrongVersion", "", bytes({4, 0}), "Not a SOCKS5 answer.", "protocol"},
        Socks5Failure{"BadSubNegotiation", "user", bytes({5, 2, 1, 1}), "SOCKS5 login or password is incorrect.", "login"},
        Socks5Failure{"SubNegotiationVersion", "user", bytes({5, 2, 5, 0}), "SOCKS5 login or password is incorrect.", "login"},
        Socks5Failure{"LongUser", std::string(256, 'u'), bytes({5, 2}), "SOCKS5 login or password is too long."},
        Socks5Failure{"ReplyCode5", "", bytes({5, 0, 5, 5, 0, 1}), "SOCKS5 connect failed with code 5.", "target"},
        Socks5Failure{"ReplyVersion", "", bytes({5, 0, 4, 0, 0, 1}), "Invalid SOCKS5 response.", "protocol"},
        Socks5Failure{"AddressType9", "", bytes({5, 0, 5, 0, 0, 9}), "Invalid SOCKS5 response.", "protocol"},
        Socks5Failure{"ClosedMidReply", "", bytes({5, 0, 5, 0}), "Unexpected connection close.", "protocol"},
        Socks5Failure{"ClosedAfterGreeting", "", bytes({5}), "Unexpected connection close.", "protocol"}),
    [](const auto& case_info) { return case_info.param.name; });

// The parameter is a successful connect reply up to and including the bound address; the test
// appends the port.
class BridgeSocks5BoundAddress : public ::testing::TestWithParam<std::string> {};

TEST_P(BridgeSocks5BoundAddress, IsSkippedExactly) {
    const std::string reply = GetParam();
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        receive_exact(s, 3);
        s.send_all(bytes({5, 0}));
        receive_exact(s, 4 + 4 + 2);
        // The reply and the first tunnel bytes in one segment.
        s.send_all(reply + bytes({0x01, 0xbb}) + "first");
    });
    std::string answer = exchange(fixture.port, "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n");
    // Skipping too little would put address or port bytes before `first`, and skipping too much
    // would cut its beginning.
    EXPECT_EQ(answer, OK_200 + "first");
}

// IPv4, a four-letter name, IPv6 and an empty name. With the port the replies are 10, 11, 22 and 7
// bytes long, so a fixed size cannot work: reading ten bytes in the last case would swallow `fir`.
INSTANTIATE_TEST_SUITE_P(AddressTypes, BridgeSocks5BoundAddress,
                         ::testing::Values(bytes({5, 0, 0, 1, 1, 2, 3, 4}),
                                           bytes({5, 0, 0, 3, 4}) + "host",
                                           bytes({5, 0, 0, 4}) + std::string(16, '\x01'),
                                           bytes({5, 0, 0, 3, 0})));

TEST(BridgeSocks5, InternationalNamesTravelAsPunycode) {
    std::promise<Socks5Request> seen;
    BridgeOnScript fixture("socks5", [&](Socket& s) { seen.set_value(serve_socks5_connect(s)); });
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT пример.рф:443 HTTP/1.1\r\n\r\n");
    Socks5Request request = seen.get_future().get();
    EXPECT_EQ(request.address_type, 3);
    // The address keeps its length byte in front: 0x15 is 21, the length of the encoded name.
    EXPECT_EQ(request.address, "\x15xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(request.port, 443);
}

TEST(BridgeSocks5, AbsoluteGetGoesToTheHostInOriginFormAndTheAnswerSaysClose) {
    std::promise<std::pair<Socks5Request, std::string>> seen;
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        Socks5Request request = serve_socks5_connect(s);
        std::string head = receive_head(s);
        // `receive_head` stops at the blank line, so the four body bytes are read separately.
        head += receive_exact(s, 4);
        seen.set_value({request, head});
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all(
        "GET http://Example.com/p/a?q=1#frag HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nContent-Length: 4\r\n\r\nbody");
    auto [request, head] = seen.get_future().get();
    // The literal is split because `e` is a hex digit and would be taken into the `\x0b` escape.
    // The host has also become lower case, and port 80 follows from the URL naming none.
    EXPECT_EQ(request.address, "\x0b" "example.com");
    EXPECT_EQ(request.port, 80);
    // The URL shrinks to path and query, the fragment goes, both `Proxy-` headers are dropped, and
    // `Connection: close` comes directly after the request line.
    EXPECT_EQ(head, "GET /p/a?q=1 HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\nContent-Length: 4\r\n\r\nbody");
    // The upstream's answer had no `Connection` header; the bridge adds one.
    EXPECT_EQ(receive_all(browser), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
}

// A body the browser sends while the way upstream is still being opened waits, and follows the
// head once it is open: the browser's socket is quieted while it waits and read again after.
TEST(BridgeSocks5, BodySentWhileTheHandshakeWaitsFollowsTheHead) {
    std::promise<void> body_sent;
    auto body_gate = body_sent.get_future().share();
    std::promise<std::string> seen;
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        receive_exact(s, 3);
        // Stalls before the method answer, so the bridge is in the middle of its handshake when
        // the body comes.
        body_gate.wait();
        std::this_thread::sleep_for(100ms);  // the body reaches the bridge during the handshake
        s.send_all(bytes({5, 0}));
        receive_exact(s, 4 + 1 + 11 + 2);
        s.send_all(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
        std::string head = receive_head(s);
        seen.set_value(head + receive_exact(s, 4));
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all("POST http://example.com/ HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4\r\n\r\n");
    // Gives the bridge time to read the head alone; sent together, head and body could arrive in
    // one read and the case would not be tested.
    std::this_thread::sleep_for(100ms);
    browser.send_all("body");
    body_sent.set_value();
    std::future<std::string> arrived = seen.get_future();
    // A body that was never forwarded would leave the script waiting for its four bytes, so the
    // wait is bounded.
    ASSERT_EQ(arrived.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(arrived.get(),
              "POST / HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(receive_all(browser), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
}

// A server that keeps its connection open does not get the browser's next request: the
// browser was told to close, and sends the next one on a new connection routed by its own line.
TEST(BridgeSocks5, EachPlainRequestOnAKeptAliveConnectionReachesItsOwnServer) {
    // Guards `seen`, which the scripts fill while serving connections and the test's thread reads
    // at the end.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;  // target port, request line
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        Socks5Request request = serve_socks5_connect(s);
        // Willing to serve several requests on one connection. If the bridge passed the second
        // request down the first tunnel, `/b` would be recorded under port 1001.
        for (;;) {
            std::string head = receive_head(s);
            if (head.empty()) return;
            {
                std::lock_guard lock(mutex);
                seen.emplace_back(request.port, head.substr(0, head.find("\r\n")));
            }
            const std::string name = "server-" + std::to_string(request.port);
            s.send_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) + "\r\n\r\n" + name);
            if (head.find("\r\nConnection: close\r\n") != std::string::npos) return;  // as a server does
        }
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all("GET http://127.0.0.1:1001/a HTTP/1.1\r\nHost: 127.0.0.1:1001\r\n\r\n");
    // Content-Length 11 is the length of `server-1001`; the head is read apart from the body, so
    // the connection need not have closed yet.
    EXPECT_EQ(receive_head(browser), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\n");
    EXPECT_EQ(receive_exact(browser, 11), "server-1001");
    // The server was asked to close too: a client that ignores the close reaches nobody.
    try {
        // The bridge may have closed by now, in which case the send fails. Either outcome is
        // accepted, as long as no answer comes back.
        browser.send_all("GET http://127.0.0.1:1002/b HTTP/1.1\r\nHost: 127.0.0.1:1002\r\n\r\n");
    } catch (const bexlor::platform::SocketError&) {
    }
    EXPECT_EQ(receive_all(browser), "");

    // On a fresh connection the same request is routed by its own URL and reaches port 1002.
    EXPECT_EQ(exchange(fixture.port, "GET http://127.0.0.1:1002/b HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\nserver-1002");
    std::lock_guard lock(mutex);
    // Exactly two entries: the request sent on the old connection reached no server.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1001, "GET /a HTTP/1.1"}, {1002, "GET /b HTTP/1.1"}}));
}

TEST(BridgeHttp, ConnectRequestIsExactAndEarlyBytesFollowThe200) {
    std::promise<std::string> seen;
    BridgeOnScript fixture(
        "http",
        [&](Socket& s) {
            seen.set_value(receive_head(s));
            // The bytes after the blank line already belong to the tunnel and must not be lost
            // with the upstream's head. That head, with its older version and extra header, is not
            // shown to the browser, which gets the bridge's own 200.
            s.send_all("HTTP/1.0 200 OK\r\nX: y\r\n\r\nserver-first");
            // The browser sent these behind its CONNECT head without waiting for the 200. The
            // bridge keeps them out of its own request and forwards them once the tunnel is open.
            EXPECT_EQ(receive_exact(s, 5), "early");
        },
        "user", "pass");
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: x\r\n\r\nearly");
    // `Host` is built from the target, brackets included, and not copied from the browser's `Host:
    // x`. The credentials are the Base64 form of `user:pass`.
    EXPECT_EQ(seen.get_future().get(),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(receive_exact(browser, OK_200.size() + 12), OK_200 + "server-first");
}

TEST(BridgeHttp, ConnectRefusalBecomes502WithTheStatusLine) {
    BridgeOnScript fixture("http", [&](Socket& s) {
        receive_head(s);
        s.send_all("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    });
    // The upstream's status line is carried inside the message, and a 407 is classed as a `login`
    // fault.
    EXPECT_EQ(exchange(fixture.port, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"),
              bad_gateway("HTTP proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required", "login"));
}

TEST(BridgeHttp, ConnectToAProxyThatClosesSaysSo) {
    // The script returns after reading the request, which closes the connection without a single
    // byte of answer.
    BridgeOnScript fixture("http", [&](Socket& s) { receive_head(s); });
    EXPECT_EQ(exchange(fixture.port, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"),
              bad_gateway("Unexpected connection close.", "protocol"));
}

TEST(BridgeHttp, PlainRequestKeepsAbsoluteFormAndGetsOurCredentials) {
    std::promise<std::string> seen;
    BridgeOnScript fixture(
        "http",
        [&](Socket& s) {
            seen.set_value(receive_head(s));
            // `Proxy-Connection` concerns one hop only, so the browser gets `Connection: close` in
            // its place.
            s.send_all("HTTP/1.1 204 No Content\r\nProxy-Connection: keep-alive\r\n\r\n");
        },
        "user", "pass");
    Socket browser = connect_local(fixture.port);
    browser.send_all(
        "GET http://example.com/a?b#c HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n");
    // An HTTP upstream gets the request line unchanged, fragment included, unlike the SOCKS5 path,
    // which rewrites it. The browser's own `Proxy-Authorization` is replaced by the configured
    // one.
    EXPECT_EQ(seen.get_future().get(),
              "GET http://example.com/a?b#c HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
              "Connection: close\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(receive_all(browser), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST(BridgeHeads, OversizedHeadIs502) {
    BridgeOnScript fixture("http", [](Socket&) {});
    // The fill alone equals the limit, so the head is too long with the request line added, and no
    // blank line ever ends it.
    std::string huge = "GET http://example.com/ HTTP/1.1\r\nX-Fill: " + std::string(HEADER_LIMIT, 'a');
    Socket browser = connect_local(fixture.port);
    try {
        browser.send_all(huge);
    } catch (const bexlor::platform::SocketError&) {
        // The bridge may stop reading before all of it is sent.
    }
    EXPECT_EQ(receive_all(browser), bad_gateway("HTTP headers are too large."));
    // The head is refused before any connection upstream is opened.
    EXPECT_EQ(fixture.upstream.connections(), 0);
}

TEST(BridgeHeads, HeadOfExactlyTheLimitIsAccepted) {
    std::promise<std::size_t> seen;
    BridgeOnScript fixture("http", [&](Socket& s) {
        seen.set_value(receive_head(s).size());
        s.send_all("HTTP/1.1 204 No Content\r\n\r\n");
    });
    std::string head = "GET http://example.com/ HTTP/1.1\r\nX-Fill: ";
    // The 4 makes room for the closing CR LF CR LF, so the total comes out at the limit itself.
    head += std::string(HEADER_LIMIT - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), HEADER_LIMIT);
    Socket browser = connect_local(fixture.port);
    browser.send_all(head);
    // The limit applies to what the browser sent. The forwarded head may exceed it, here by the 19
    // bytes of the added header.
    EXPECT_EQ(seen.get_future().get(), HEADER_LIMIT + std::string("Connection: close\r\n").size());
    EXPECT_EQ(receive_all(browser), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST(BridgeHeads, ClientThatClosesAtOnceGetsNothing) {
    BridgeOnScript fixture("socks5", [](Socket&) {});
    Socket browser = connect_local(fixture.port);
    browser.shutdown_both();
    // Ends only its sending side, so it can still read and would notice an error page sent in
    // reply to an empty request.
    Socket second = connect_local(fixture.port);
    ::shutdown(static_cast<int>(second.native()), SHUT_WR);
    EXPECT_EQ(receive_all(second), "");
    EXPECT_EQ(fixture.upstream.connections(), 0);
}

// `head` is a `std::string` because one case begins with a zero byte, at which a C string would
// end.
struct HostileHead {
    std::string head;
    const char* status_line;
};

TEST(BridgeHeads, HostileHeadsAreRefusedAndTheBridgeServesOn) {
    BridgeOnScript fixture("socks5", [](Socket& s) {
        serve_socks5_connect(s);
        s.send_all("alive");
    });
    // The first two have no request line that can be split, and get 502. The others split but name
    // no usable target, and get 400: an empty target between two spaces, a path without a host
    // (the `Host` header does not make up for it), a missing port, a line break inside the name,
    // and ports outside 1 to 65535.
    const HostileHead hostile[] = {
        {std::string("\x00\xff\x13\x37\r\n\r\n", 8), "HTTP/1.1 502 Bad Gateway"},
        {"GET\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
        {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT a\nb:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT host:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT host:70000 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const HostileHead& c : hostile) {
        std::string answer = exchange(fixture.port, c.head);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.head;
        EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    }
    // None of the refused heads caused a connection upstream, so the one below is the first.
    EXPECT_EQ(fixture.upstream.connections(), 0);
    EXPECT_EQ(exchange(fixture.port, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n"), OK_200 + "alive");
}

TEST(BridgeUpstream, UnreachableUpstreamIs502NamingTheRefusal) {
    // Nothing listens on this port, so connecting to it is refused at once rather than timing out.
    int closed_port = bexlor::test::free_loopback_port();
    for (const char* scheme : {"socks5", "http"}) {
        LocalProxyBridge bridge(UpstreamProxy{scheme, "127.0.0.1", closed_port, "", ""});
        int port = bridge.start();
        for (const char* request : {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "GET http://example.com/ HTTP/1.1\r\n\r\n"}) {
            std::string answer = exchange(port, request);
            // `rfind` with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\nBexlor-Upstream-Fault: refused\r\n", 0), 0u)
                << scheme << " " << answer;
            EXPECT_NE(answer.find("Connection refused"), std::string::npos) << answer;
        }
        bridge.stop();
    }
}

// An upstream given by name is looked up away from the loops; connections that arrive together
// all get through it.
TEST(BridgeUpstream, UpstreamByNameServesConnectionsThatArriveTogether) {
    ScriptedServer upstream([](Socket& s) {
        serve_socks5_connect(s);
        s.send_all("up");
    });
    LocalProxyBridge bridge(UpstreamProxy{"socks5", "localhost", upstream.port(), "", ""});
    const int port = bridge.start();
    // Keeps the sockets open together: eight requests are sent before the first answer is read.
    std::vector<Socket> browsers;
    for (int i = 0; i < 8; ++i) {
        browsers.push_back(connect_local(port));
        browsers.back().send_all("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    }
    for (Socket& browser : browsers) EXPECT_EQ(receive_all(browser), OK_200 + "up");
    // One upstream connection for each browser; tunnels are not shared.
    EXPECT_EQ(upstream.connections(), 8);
}

TEST(BridgeRelay, EitherSideClosingClosesBoth) {
    std::promise<std::string> upstream_saw;
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        serve_socks5_connect(s);
        // Returns only when the bridge closes the upstream side, so the promise is also proof of
        // that close.
        upstream_saw.set_value(receive_all(s));
    });
    {
        Socket browser = connect_local(fixture.port);
        // The tail after the blank line is tunnel data sent ahead of the 200.
        browser.send_all("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\nbefore-200");
        EXPECT_EQ(receive_exact(browser, OK_200.size()), OK_200);
        browser.send_all("after");
        ::shutdown(static_cast<int>(browser.native()), SHUT_WR);
        EXPECT_EQ(receive_all(browser), "");  // no half-close: the bridge closes our side too
    }
    // Both pieces arrive complete and in order, although the browser ended its side right after
    // the second.
    EXPECT_EQ(upstream_saw.get_future().get(), "before-200after");
}

/// Sends from a helper thread; a broken pipe shows in what the other side received.
void send_quietly(Socket& socket, const std::string& data) {
    // An exception leaving a thread's function would end the whole test program, so it is stopped
    // here.
    try {
        socket.send_all(data);
    } catch (const bexlor::platform::SocketError&) {
    }
}

// A reader that falls behind makes the relay wait while sending; nothing may be lost or
// reordered either way, also when both directions are busy at once.
TEST(BridgeRelay, BusyTunnelWithASlowReaderLosesNothingEitherWay) {
    auto pattern = [](std::size_t size, int seed) {
        std::string out(size, '\0');
        // The values repeat every 251 bytes, which no power-of-two buffer size is a multiple of,
        // so a lost or swapped block shows. Moving by 4096 bytes, for example, changes each value
        // by 4096 * 7 mod 251 = 58.
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
        return out;
    };
    const std::string down = pattern(16 * 1024 * 1024, 1);
    // The extra 3 bytes leave a partial block at the end, and the other seed keeps the two
    // directions distinct.
    const std::string up = pattern(4 * 1024 * 1024 + 3, 2);
    std::promise<std::string> upstream_got;
    BridgeOnScript fixture("socks5", [&](Socket& s) {
        serve_socks5_connect(s);
        // Sending on a second thread lets the script read the upload meanwhile, so both directions
        // are under load.
        std::thread sender([&] { send_quietly(s, down); });
        upstream_got.set_value(receive_exact(s, up.size()));
        // The thread uses `s` by reference, so it must finish before the script returns.
        sender.join();
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(receive_exact(browser, OK_200.size()), OK_200);
    std::thread uploader([&] { send_quietly(browser, up); });
    std::this_thread::sleep_for(300ms);  // not reading yet: the download backs up into the bridge
    const std::string received = receive_exact(browser, down.size());
    uploader.join();
    // Compares inside `EXPECT_TRUE` so that a failure prints the sizes and not megabytes of data.
    EXPECT_TRUE(received == down) << received.size() << " of " << down.size() << " bytes";
    EXPECT_TRUE(upstream_got.get_future().get() == up);
}

TEST(BridgeLifecycle, StopClosesThePortButNotOpenTunnels) {
    BridgeOnScript fixture("socks5", [](Socket& s) {
        serve_socks5_connect(s);
        for (;;) {
            std::string data = receive_exact(s, 4);
            // A short read means the other side has closed, which ends the echo loop.
            if (data.size() < 4) return;
            s.send_all(data);
        }
    });
    Socket browser = connect_local(fixture.port);
    browser.send_all("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    // Reading the 200 first makes sure the tunnel is open before the bridge is stopped.
    EXPECT_EQ(receive_exact(browser, OK_200.size()), OK_200);
    fixture.bridge.stop();
    EXPECT_THROW(connect_local(fixture.port), bexlor::platform::SocketError);
    // A round trip after `stop` shows that the tunnel still relays both ways while new connections
    // are turned away.
    browser.send_all("echo");
    EXPECT_EQ(receive_exact(browser, 4), "echo");
}

}  // namespace
