/*
 * Drives http_perform against an httplib server on a loopback port. For each test the fixture
 * registers the routes, binds a port the system picks, serves on a background thread and waits
 * until the port answers, so url() gives a usable address only after SetUp. The tests compare
 * status, body, headers and effective URL, or catch HttpError and check its kind. TearDown drops
 * the routing a test may have installed, so that it does not reach the next one, and then ends the
 * server thread.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "platform/http_client.h"
#include "platform/http_client_testing.h"
#include "http_server.h"
#include "test_support.h"

using namespace bexlor::platform;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Request-ID", "r-1");
            res.set_content("hi " + req.get_header_value("User-Agent"), "text/plain");
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Differs from the default 200, so the test can tell that the handler's own status
            // came through.
            res.status = 201;
            res.set_content(req.body, "application/json");
        });
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/hello");
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'b'), "text/plain");
        });
        server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Far longer than the 200ms timeout the test sets, so the client gives up well before
            // the answer is ready.
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = bexlor::test::serve_in_background(server_);
        ASSERT_TRUE(bexlor::test::wait_for_port(port_, 5s));
    }
    void TearDown() override {
        bexlor::platform::testing::set_http_test_routing({});
        // Stop comes before join, since the thread serves until it is told to stop and join would
        // wait for it. gtest runs TearDown even when the assertion in SetUp fails, so the thread
        // is joined then too.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(HttpClientTest, GetAndPostWithHeaders) {
    HttpRequest get;
    get.url = url("/hello");
    get.headers = {{"User-Agent", "Probe/1"}};
    auto res = http_perform(get);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "hi Probe/1");
    // The server sends X-Request-ID; a lookup in another case must still find it.
    EXPECT_EQ(res.header("x-request-id"), "r-1");

    HttpRequest post;
    post.method = "POST";
    post.url = url("/echo");
    post.body = R"({"a":1})";
    post.headers = {{"Content-Type", "application/json"}};
    res = http_perform(post);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, R"({"a":1})");
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
    HttpRequest req;
    req.url = url("/moved");
    auto res = http_perform(req);
    EXPECT_EQ(res.status, 302);
    // A followed redirect would show status 200 and the /hello address here.
    EXPECT_EQ(res.effective_url, url("/moved"));
}

TEST_F(HttpClientTest, BodyCapTruncatesAndStreamingCanAbort) {
    HttpRequest req;
    req.url = url("/big");
    // The server offers 100000 bytes. The cap holds to the byte, and reaching it is a normal
    // result marked as truncated, not an exception.
    req.max_body = 1001;
    auto res = http_perform(req);
    EXPECT_TRUE(res.truncated);
    EXPECT_EQ(res.body.size(), 1001u);

    std::size_t seen = 0;
    HttpRequest streamed;
    streamed.url = url("/big");
    streamed.on_body = [&](std::string_view chunk) {
        seen += chunk.size();
        // False asks for the abort. It comes with the chunk that brings the count to 50000 or
        // more, about halfway through the 100000 bytes.
        return seen < 50000;
    };
    try {
        http_perform(streamed);
        FAIL() << "abort must fail the request";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Aborted);
    }

    HttpRequest refused_by_headers;
    refused_by_headers.url = url("/big");
    // The callback returns false for the 200 that /big answers, which refuses the response by its
    // headers alone.
    refused_by_headers.on_headers = [](long status, const HttpHeaders&) { return status != 200; };
    EXPECT_THROW(http_perform(refused_by_headers), HttpError);
}

TEST_F(HttpClientTest, TransportFailuresHaveKinds) {
    HttpRequest slow;
    slow.url = url("/slow");
    slow.timeout = 200ms;
    try {
        http_perform(slow);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
    }
    HttpRequest refused;
    // Nothing listens on a port that was just found free, so the connect is refused at once
    // instead of timing out.
    refused.url = "http://127.0.0.1:" + std::to_string(bexlor::test::free_loopback_port()) + "/";
    try {
        http_perform(refused);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Refused);
    }
    // Linux answers a TCP connect to the limited broadcast address with "network unreachable".
    HttpRequest unreachable;
    unreachable.url = "http://255.255.255.255:9/";
    try {
        http_perform(unreachable);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Connect);
    }
    HttpRequest unknown;
    // The .invalid top-level domain is reserved and never resolves, so the failure comes from the
    // name lookup.
    unknown.url = "http://no-such-host.invalid/";
    try {
        http_perform(unknown);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Resolve);
    }
}

TEST_F(HttpClientTest, TestRoutingSendsProductionHostsToTheLocalServer) {
    // The entry reads host, port, then the address and port to use instead. The URL below names no
    // port, so it matches through HTTP's default 80, while effective_url keeps the requested name.
    bexlor::platform::testing::set_http_test_routing({{"updates.example.com:80:127.0.0.1:" + std::to_string(port_)}, ""});
    HttpRequest req;
    req.url = "http://updates.example.com/hello";
    auto res = http_perform(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.effective_url, "http://updates.example.com/hello");
}

}  // namespace
