// The API's listener with real connections: who may ask (Host, user), what a malformed or idle
// client gets, and DevTools clients relayed to a browser's channel and dropped on their own.
#include "remote/api_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Boost 1.74's coroutine header uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_devtools_browser.h"
#include "platform/socket.h"
#include "test_support.h"

namespace bexlor::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs a real listener in front of a fake browser. Members are built in this order and destroyed
// in reverse: the secret comes from the browser's channel, and the hooks use `handled` and
// `browser` through `this`, so both have to outlive the listener.
struct ListenerFixture : ::testing::Test {
    test::FakeDevToolsBrowser browser;
    std::string secret = browser.channel->grant();
    std::atomic<int> handled{0};
    // The first hook stands in for the router: it echoes target and body as JSON, so a test can
    // see what the listener parsed. It runs while the test's thread is blocked reading the answer,
    // hence the atomic counter.
    ApiListener listener{ApiListenerHooks{
        [this](HttpRequest request, std::function<void(HttpResponse)> respond) {
            ++handled;
            respond({200, Json{{"target", request.target}, {"body", request.body}}.dump()});
        },
        [this](const std::string& id, const std::string& given) {
            return id == "p1" && browser.channel->admits(given) ? browser.channel : nullptr;
        }}};
    std::string host;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(listener.listen(0, error)) << error;
        host = "127.0.0.1:" + std::to_string(listener.port());
    }

    platform::Socket connect() const {
        platform::Socket socket = platform::Socket::connect("127.0.0.1", listener.port(), 5s);
        socket.set_timeout(10s);
        return socket;
    }

    /// Sends `bytes` and reads what comes back until the listener closes.
    std::string exchange(const std::string& bytes) const {
        // One connection per request: the loop ends when `receive` gives 0, so it relies on the
        // listener closing after its answer, though no request here asks for that.
        platform::Socket socket = connect();
        socket.send_all(bytes);
        std::string answer;
        char buffer[4096];
        try {
            while (const std::size_t got = socket.receive(buffer, sizeof buffer)) answer.append(buffer, got);
        } catch (const platform::SocketError&) {
            // a reset after the answer: what came is what counts
        }
        return answer;
    }

    // The status line starts with the nine characters `HTTP/1.1 `, so the code sits at offsets 9
    // to 11: `HTTP/1.1 403 Forbidden` gives 403. An empty or other answer gives 0, which no case
    // expects.
    static int status_of(const std::string& answer) {
        return answer.size() > 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
    }
    static Json body_of(const std::string& answer) {
        // Without a blank line the result is null, and looking up a key in that gives null again,
        // so a missing body fails the comparison instead of throwing.
        const std::size_t start = answer.find("\r\n\r\n");
        return start == std::string::npos ? Json() : Json::parse(answer.substr(start + 4), nullptr, false);
    }

    // `host_line` brings its own line end, so a test can put in any Host. A refused upgrade comes
    // back as an ordinary HTTP answer, which `exchange` can read.
    std::string upgrade_request(const std::string& path, const std::string& host_line) const {
        return "GET " + path + " HTTP/1.1\r\n" + host_line +
               "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    }
};

TEST_F(ListenerFixture, OnlyThisListenersOwnLoopbackAddressIsServed) {
    const std::string port = std::to_string(listener.port());
    // The name may be in any letter case, but the port must be there and be the listener's own.
    // Having no Host is refused, and so is a second one, even after a valid first.
    const struct {
        std::string host_lines;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:" + port + "\r\n", 200},
        {"Host: evil.example\r\n", 403},
        {"Host: evil.example:" + port + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:1\r\n", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
    };
    int served = 0;
    for (const auto& c : cases) {
        const std::string answer = exchange("GET /profiles HTTP/1.1\r\n" + c.host_lines + "\r\n");
        EXPECT_EQ(status_of(answer), c.status) << c.host_lines << answer;
        if (c.status == 403) {
            EXPECT_EQ(body_of(answer)["error"]["code"], "forbidden_host") << answer;
        }
        if (c.status == 200) ++served;
    }
    // Three of the nine cases expect 200, so the router hook must have run three times; a 403 sent
    // after running the hook would show up here.
    EXPECT_EQ(handled, served);
}

TEST_F(ListenerFixture, MalformedAndOversizeRequestsGetTheErrorShapeWithoutReachingTheRouter) {
    const std::string host_line = "Host: " + host + "\r\n";
    // The first two cases carry no Host and still expect 400, not 403, so a head that can't be
    // parsed is refused as such. The 413 has to come from Content-Length alone: one byte of the
    // announced 10000000 is sent.
    const struct {
        std::string bytes;
        int status;
    } cases[] = {
        {"GET /profiles HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"\x01\x02 nonsense\r\n\r\n", 400},
        {"GET /profiles HTTP/1.1\r\n" + host_line + "X-Fill: " + std::string(20000, 'x') + "\r\n\r\n", 431},
        // The answer comes before the body is sent.
        {"POST /profiles/p1/start HTTP/1.1\r\n" + host_line + "Content-Length: 10000000\r\n\r\n{", 413},
        {"POST /profiles HTTP/1.1\r\n" + host_line + "Authorization: a\r\nAuthorization: b\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(c.bytes);
        EXPECT_EQ(status_of(answer), c.status) << c.bytes.substr(0, 60) << "\n" << answer;
        EXPECT_TRUE(body_of(answer)["error"]["message"].is_string()) << answer;
    }
    EXPECT_EQ(handled, 0);
    // A whole body of a chunked request is read as such.
    const std::string chunked = exchange("POST /profiles HTTP/1.1\r\n" + host_line +
                                         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(body_of(chunked)["body"], "{}") << chunked;
}

TEST_F(ListenerFixture, IdleConnectionsCannotShutTheOwnerOut) {
    // Both ends of each connection live in this process, so 1000 idle ones take about 2000
    // descriptors, more than a usual soft limit of 1024.
    platform::raise_open_file_limit();
    std::vector<platform::Socket> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(connect());
    // Meanwhile someone keeps reconnecting without ever asking anything.
    std::atomic<bool> stop{false};
    // With each connection held for 50 ms, 200 rounds last around ten seconds; `stop` ends them
    // early. A failed connection is swallowed because an exception leaving the thread would end
    // the process.
    std::thread reconnecting([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            try {
                platform::Socket again = connect();
                std::this_thread::sleep_for(50ms);
            } catch (const platform::SocketError&) {
            }
        }
    });
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = exchange("GET /profiles HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const auto waited = std::chrono::steady_clock::now() - asked;
    stop = true;
    reconnecting.join();
    EXPECT_EQ(status_of(answer), 200) << answer;
    // Far below the head deadline that an idle connection would otherwise hold its place for.
    EXPECT_LT(waited, HEAD_DEADLINE / 2);
    // The oldest idle connections made room; the newest still wait for their request.
    const auto closed_by_listener = [](const platform::Socket& socket, int wait_ms) {
        pollfd ready{socket.native(), POLLIN, 0};
        char byte = 0;
        // Readable with 0 bytes is the end of the stream; a silent connection makes `poll` return
        // 0 instead. The oldest gets up to five seconds to be closed, the newest is only looked at
        // as it stands.
        return ::poll(&ready, 1, wait_ms) == 1 && ::recv(socket.native(), &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closed_by_listener(idle.front(), 5000));
    EXPECT_FALSE(closed_by_listener(idle.back(), 0));
}

/// A DevTools client as an automation library would be: a WebSocket to the listener.
class WebSocketClient {
public:
    WebSocketClient(int port, const std::string& path) : ws_(io_) {
        asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        beast::get_lowest_layer(ws_).connect(at);
        // Every read below is bounded.
        const timeval limit{10, 0};
        ::setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws_.handshake("127.0.0.1:" + std::to_string(port), path);
        ws_.read_message_max(0);
    }
    void send(const std::string& text) {
        beast::error_code ignored;
        ws_.text(true);
        // The listener may close while the message is still going out, as with the oversize one
        // below; the outcome is read from `next` instead.
        ws_.write(asio::buffer(text), ignored);
    }
    /// The next message; null once the connection has ended.
    Json next() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return nullptr;
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }

private:
    // Declared first because the stream is built on it and has to be destroyed before it. The
    // calls are synchronous, so it is never run.
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
};

TEST_F(ListenerFixture, DevToolsNeedTheSecretAndTheOwnHost) {
    const std::string host_line = "Host: " + host + "\r\n";
    // A made-up secret, the right one with something after it, the right one under another profile
    // and an empty one: all get the same 401, so the status doesn't tell which part was wrong.
    for (const std::string& path : {"/devtools/p1/" + std::string(64, '0'), "/devtools/p1/" + secret + "/x",
                                    "/devtools/p2/" + secret, std::string("/devtools/p1/")}) {
        const std::string answer = exchange(upgrade_request(path, host_line));
        EXPECT_EQ(status_of(answer), 401) << path << answer;
    }
    EXPECT_EQ(status_of(exchange(upgrade_request("/devtools/p1/" + secret, "Host: evil.example\r\n"))), 403);
    // Nothing of it reached the browser.
    EXPECT_TRUE(browser.next(200ms).is_null());
}

TEST_F(ListenerFixture, DevToolsRefuseAnotherUserEvenWithTheSecret) {
    if (::geteuid() != 0 || test::find_program("setpriv").empty() || test::find_program("curl").empty()) {
        GTEST_SKIP() << "needs root, setpriv and curl to ask as another user";
    }
    // Host, path and secret are all valid, so the user is the one thing left to refuse.
    // `--max-time` bounds curl should the upgrade be accepted and the connection stay open.
    const std::string command = "setpriv --reuid 65534 --regid 65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' "
                                "--max-time 5 -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                                "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
                                "http://" + host + "/devtools/p1/" + secret;
    std::string status;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[16] = {};
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) status += buffer;
        ::pclose(pipe);
    }
    EXPECT_EQ(status, "403");
    EXPECT_TRUE(browser.next(200ms).is_null());
}

TEST_F(ListenerFixture, DevToolsClientsAreRelayedAndDroppedOnTheirOwn) {
    const std::string path = "/devtools/p1/" + secret;
    // Each client connects and gets its session before the next one, which pairs `first` with S1
    // and `second` with S2.
    WebSocketClient first(listener.port(), path);
    browser.open_session("S1");
    WebSocketClient second(listener.port(), path);
    browser.open_session("S2");

    // Both clients use id 5, so their messages have to be kept apart by session. The fake browser
    // answers under whatever id it was asked with, and the client must get its own 5 back with no
    // `sessionId`.
    const auto round_trip = [&](WebSocketClient& client, const std::string& session) {
        client.send(R"({"id": 5, "method": "Runtime.evaluate", "params": {"expression": "1+1"}})");
        const Json asked = browser.next();
        EXPECT_EQ(asked["sessionId"], session);
        browser.send({{"id", asked["id"]}, {"result", {{"value", 2}}}, {"sessionId", session}});
        EXPECT_EQ(client.next(), Json::parse(R"({"id": 5, "result": {"value": 2}})"));
    };
    round_trip(first, "S1");
    round_trip(second, "S2");

    // Garbage closes its sender; the browser forgets its session; the other client goes on.
    first.send("\x01 not json");
    EXPECT_TRUE(first.next().is_null());
    const Json detach = browser.next();
    EXPECT_EQ(detach["method"], "Target.detachFromTarget");
    EXPECT_EQ(detach["params"]["sessionId"], "S1");
    round_trip(second, "S2");

    // So does a message far over the limit, without the listener holding it.
    WebSocketClient third(listener.port(), path);
    browser.open_session("S3");
    third.send(std::string(100 * 1024 * 1024, ' '));
    EXPECT_TRUE(third.next().is_null());
    // The next thing the browser sees is the end of S3, so nothing of the 100 MiB message was
    // passed on before it.
    EXPECT_EQ(browser.next()["params"]["sessionId"], "S3");
    round_trip(second, "S2");

    // The profile stops: the channel closes and so does every client's connection.
    browser.channel->close();
    EXPECT_TRUE(second.next().is_null());
    // The secret that let three clients in no longer works once the channel is closed.
    EXPECT_EQ(status_of(exchange(upgrade_request(path, "Host: " + host + "\r\n"))), 401);
}

}  // namespace
}  // namespace bexlor::remote
