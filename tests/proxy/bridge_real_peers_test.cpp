// The agent between curl and real upstream proxies (microsocks with a user and password,
// tinyproxy with Basic authentication), to local HTTP and HTTPS servers.
#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/socket.h>

#include <mutex>
#include <random>

#include "http_server.h"
#include "proxy_test_support.h"
#include "test_certificates.h"

using namespace bexlor::proxy_test;
namespace fs = std::filesystem;

namespace {

// 3 MiB is 3145728 bytes, so a body has to cross the proxies in many pieces instead of one.
constexpr std::size_t PAYLOAD_SIZE = 3 * 1024 * 1024;
const std::string USER = "tester";
const std::string PASSWORD = "s3cret-pw";

// The standard fixes the sequence of mt19937, so one seed gives the same bytes on every run. The
// low byte of each output is kept, so zeros and line ends occur too, and a relay that treated the
// body as text would corrupt it. Callers use different seeds (7, 11, 13) so that a download
// mistaken for an upload does not compare equal.
std::string random_payload(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

/// An HTTPS and a plain HTTP server that echo uploads and serve a fixed download.
class TargetServers {
public:
    explicit TargetServers(const fs::path& dir)
        : certificates_(bexlor::test::make_test_certificates(dir / "certs", {"localhost"})),
          https_(certificates_.server_cert.c_str(), certificates_.server_key.c_str()),
          download_(random_payload(PAYLOAD_SIZE, 7)) {
        // The cast gives both elements the type httplib::Server*, without which the initializer
        // list would have no single type to deduce.
        for (httplib::Server* server : {static_cast<httplib::Server*>(&https_), &http_}) {
            server->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
                response.set_content(request.body, "application/octet-stream");
            });
            // The handler runs on the server's threads and reads download_ through `this`. No lock
            // is needed because nothing writes download_ after construction.
            server->Get("/download", [this](const httplib::Request&, httplib::Response& response) {
                response.set_content(download_, "application/octet-stream");
            });
        }
        // Binding happens before the threads start, so both port numbers are already set when a
        // URL is built.
        https_port_ = https_.bind_to_any_port("127.0.0.1");
        http_port_ = http_.bind_to_any_port("127.0.0.1");
        https_thread_ = bexlor::test::serve_in_background(https_);
        http_thread_ = bexlor::test::serve_in_background(http_);
        bexlor::test::wait_for_port(https_port_, 5s);
        bexlor::test::wait_for_port(http_port_, 5s);
    }
    // Each server must be stopped before its thread is joined: the listen loop returns only after
    // stop(), so a join placed first would block. Both joins must precede the destruction of the
    // members, which the handlers still use.
    ~TargetServers() {
        https_.stop();
        http_.stop();
        https_thread_.join();
        http_thread_.join();
    }
    std::string https_url(const std::string& path) const {
        return "https://localhost:" + std::to_string(https_port_) + path;
    }
    std::string http_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    const fs::path& ca() const { return certificates_.ca_cert; }
    const std::string& download() const { return download_; }

private:
    // Members are initialized in declaration order, so the certificates have to stay above https_,
    // whose constructor takes their paths.
    bexlor::test::TestCertificates certificates_;
    httplib::SSLServer https_;
    httplib::Server http_;
    std::string download_;
    int https_port_ = 0;
    int http_port_ = 0;
    std::thread https_thread_;
    std::thread http_thread_;
};

/// curl's exit status for one request through the agent.
int curl(const std::vector<std::string>& args) {
    // Uploads go as octet streams: the server caps form-encoded bodies.
    std::vector<std::string> argv = {bexlor::test::find_program("curl").string(), "-sS", "--fail", "--max-time", "60",
                                     "-H", "Content-Type: application/octet-stream"};
    argv.insert(argv.end(), args.begin(), args.end());
    bexlor::platform::ProcessOptions options;
    options.std_out = bexlor::platform::StdStream::Discard;
    // With --fail, an HTTP status of 400 or more also gives a nonzero exit status. curl's own
    // limit of 60 s runs out before this wait of 90 s, so a stalled transfer normally ends as a
    // curl error.
    return bexlor::platform::Process::start(argv, options).wait(90s);
}

// The name becomes the suffix of the test's name, so it has to stay alphanumeric. The scheme
// selects which proxy SetUp starts and goes into the agent's configuration.
struct UpstreamKind {
    const char* name;
    const char* scheme;
};

class AgentWithRealUpstream : public ::testing::TestWithParam<UpstreamKind> {
protected:
    void SetUp() override {
        // A skip inside SetUp keeps the test body from running, so the bodies may use targets_
        // without checking it for null.
        for (const char* program : {"microsocks", "tinyproxy", "curl", "openssl"}) {
            if (bexlor::test::find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
        }
        upstream_port_ = bexlor::test::free_loopback_port();
        // The std::string makes this a comparison of characters; two const char* would compare
        // addresses.
        if (std::string(GetParam().scheme) == "socks5") {
            upstream_ = start_microsocks(upstream_port_, USER, PASSWORD);
        } else {
            upstream_ = start_tinyproxy(upstream_port_, dir_.path(), USER, PASSWORD);
        }
        targets_ = std::make_unique<TargetServers>(dir_.path());
    }

    // Only the password varies. It is part of the directory name, so agents with different
    // passwords keep separate directories, such as agent-wrong-password.
    std::unique_ptr<AgentProcess> agent(const std::string& password) {
        fs::path agent_dir = dir_ / ("agent-" + password);
        fs::create_directories(agent_dir);
        return std::make_unique<AgentProcess>(agent_dir, agent_config(GetParam().scheme, upstream_port_, USER, password));
    }

    // Declared first and so destroyed last: the upstream and the target servers, which were given
    // this directory, are gone before it is.
    bexlor::test::TempDir dir_;
    int upstream_port_ = 0;
    std::unique_ptr<PeerProcess> upstream_;
    std::unique_ptr<TargetServers> targets_;
};

// For an https URL curl asks its proxy for a CONNECT tunnel and runs TLS inside it, so the agent
// relays bytes it cannot read. A changed byte would break the TLS session or the comparison.
TEST_P(AgentWithRealUpstream, HttpsThroughConnectCarriesMegabytesBothWays) {
    auto proxy = agent(PASSWORD);
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
    std::string upload = random_payload(PAYLOAD_SIZE, 11);
    bexlor::test::write_file(dir_ / "up.bin", upload);

    ASSERT_EQ(curl({"-x", proxy_url, "--cacert", targets_->ca().string(), "--data-binary", "@" + (dir_ / "up.bin").string(),
                    "-o", (dir_ / "echo.bin").string(), targets_->https_url("/echo")}),
              0);
    // EXPECT_TRUE on a comparison keeps a mismatch from printing two bodies of 3 MiB, as EXPECT_EQ
    // would.
    EXPECT_TRUE(bexlor::test::read_file(dir_ / "echo.bin") == upload);

    ASSERT_EQ(curl({"-x", proxy_url, "--cacert", targets_->ca().string(), "-o", (dir_ / "down.bin").string(),
                    targets_->https_url("/download")}),
              0);
    EXPECT_TRUE(bexlor::test::read_file(dir_ / "down.bin") == targets_->download());
}

// For an http URL curl sends the proxy an absolute URI and no CONNECT, so here the agent handles
// the request and answer heads itself and has to carry the bodies after them unchanged.
TEST_P(AgentWithRealUpstream, PlainAbsoluteUriRequestsCarryMegabytesBothWays) {
    auto proxy = agent(PASSWORD);
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
    std::string upload = random_payload(PAYLOAD_SIZE, 13);
    bexlor::test::write_file(dir_ / "up.bin", upload);

    ASSERT_EQ(curl({"-x", proxy_url, "--data-binary", "@" + (dir_ / "up.bin").string(), "-o",
                    (dir_ / "echo.bin").string(), targets_->http_url("/echo")}),
              0);
    EXPECT_TRUE(bexlor::test::read_file(dir_ / "echo.bin") == upload);

    ASSERT_EQ(curl({"-x", proxy_url, "-o", (dir_ / "down.bin").string(), targets_->http_url("/download")}), 0);
    EXPECT_TRUE(bexlor::test::read_file(dir_ / "down.bin") == targets_->download());
}

// The request is written by hand so that the agent's whole answer can be compared. For SOCKS5 the
// expected text is a fixed sentence; for HTTP it quotes the status line of the upstream.
TEST_P(AgentWithRealUpstream, WrongPasswordIs502WithTheUpstreamsVerdict) {
    auto proxy = agent("wrong-password");
    std::string answer = exchange(proxy->port(), "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n");
    // tinyproxy refuses with 401 rather than 407.
    EXPECT_EQ(answer, bad_gateway(std::string(GetParam().scheme) == "socks5"
                                      ? "SOCKS5 login or password is incorrect."
                                      : "HTTP proxy CONNECT failed: HTTP/1.0 401 Unauthorized",
                                  "login"));
}

// The server ignores the close it is asked for and answers every request on its connection;
// a real upstream between the agent and it passes whatever the agent sends. A request that
// was never finished, and a second one in the same write, must not reach it.
TEST_P(AgentWithRealUpstream, HalfSentAndPipelinedRequestsNeverReachTheServer) {
    // Guards request_lines, which the origin's script fills while the test runs on its own thread.
    // Both are declared before the origin because its script holds references to them.
    std::mutex mutex;
    std::vector<std::string> request_lines;
    ScriptedServer origin([&](Socket& s) {
        for (;;) {
            const std::string head = receive_head(s);
            if (head.empty()) return;
            {
                // The line is recorded before the answer goes out, so a client that has received
                // "ok" can rely on its request being in the list. The inner scope releases the
                // lock before the send.
                std::lock_guard lock(mutex);
                request_lines.push_back(head.substr(0, head.find("\r\n")));
            }
            s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    auto proxy = agent(PASSWORD);
    const std::string server = "127.0.0.1:" + std::to_string(origin.port());
    // The result lacks the blank line that ends a head. Sent as it is, it is the half request;
    // with one more "\r\n" appended, it is complete.
    auto request = [&](const std::string& path) {
        return "GET http://" + server + path + " HTTP/1.1\r\nHost: " + server + "\r\n";
    };
    for (int i = 0; i < 3; ++i) {
        Socket browser = connect_local(proxy->port());
        browser.send_all(request("/half"));
        ::shutdown(static_cast<int>(browser.native()), SHUT_WR);
        // Only the sending side was shut down, so the browser can still read: an empty result
        // means that the agent closed without answering.
        EXPECT_EQ(receive_all(browser), "");
    }
    Socket browser = connect_local(proxy->port());
    browser.send_all(request("/first") + "\r\n" + request("/second") + "\r\n");
    const std::string answer = receive_all(browser);
    // rfind from position 0 tests for a prefix. It accepts HTTP/1.0 and HTTP/1.1 alike, and the
    // search from position 1 below then rules out a second status line anywhere in the answer.
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
    // The origin sends no Connection header, so this one must have been added on the way back.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
    std::lock_guard lock(mutex);
    // One entry in total rules out the three /half requests as well as /second. It has to be an
    // ASSERT, since front() on an empty vector is undefined.
    ASSERT_EQ(request_lines.size(), 1u);
    EXPECT_NE(request_lines.front().find("/first "), std::string::npos) << request_lines.front();
}

INSTANTIATE_TEST_SUITE_P(Upstreams, AgentWithRealUpstream,
                         ::testing::Values(UpstreamKind{"Microsocks", "socks5"}, UpstreamKind{"Tinyproxy", "http"}),
                         [](const auto& case_info) { return case_info.param.name; });

/// Plain HTTP servers that answer every path with their own name, keeping connections open.
class NamedServers {
public:
    // The vector gets its final size here and must not grow: the background threads keep using the
    // servers where they stand.
    explicit NamedServers(int count) : servers_(static_cast<std::size_t>(count)) {
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            // Index 0 gives "server-A;", index 2 "server-C;". The semicolon separates the answers
            // once curl has written them one after another.
            const std::string name = "server-" + std::string(1, static_cast<char>('A' + i)) + ";";
            // The name is captured by value because the loop's string is gone before the first
            // request arrives.
            servers_[i].Get(".*", [name](const httplib::Request&, httplib::Response& response) {
                response.set_content(name, "text/plain");
            });
            ports_.push_back(servers_[i].bind_to_any_port("127.0.0.1"));
            threads_.push_back(bexlor::test::serve_in_background(servers_[i]));
            bexlor::test::wait_for_port(ports_.back(), 5s);
        }
    }
    ~NamedServers() {
        for (auto& server : servers_) server.stop();
        for (auto& thread : threads_) thread.join();
    }
    // The index is not checked, so it must be below the count given to the constructor.
    std::string url(std::size_t i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]) + "/page"; }

private:
    std::vector<httplib::Server> servers_;
    std::vector<int> ports_;
    std::vector<std::thread> threads_;
};

enum class RoutingUpstream { Microsocks, Tinyproxy, StrictHttp };

class AgentRouting : public ::testing::TestWithParam<RoutingUpstream> {};

// curl, like a browser, keeps its proxy connection for the next request, whatever its host;
// each must still reach its own server, and an HTTP upstream that checks every request must
// see our credentials on each. A CONNECT tunnel on its own connection comes first.
TEST_P(AgentRouting, ThreeHostsOnOneKeptAliveConnectionEachGetTheirOwnAnswer) {
    // The skip applies to every parameter, so the StrictHttp case also needs both proxies
    // installed.
    for (const char* program : {"microsocks", "tinyproxy", "curl", "openssl"}) {
        if (bexlor::test::find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    bexlor::test::TempDir dir;
    const int upstream_port = bexlor::test::free_loopback_port();
    std::unique_ptr<PeerProcess> peer;
    // Exactly one of peer and strict gets set. A null strict therefore also means that the
    // upstream can carry the CONNECT tunnel.
    std::unique_ptr<ScriptedServer> strict;
    std::atomic<int> refused{0};
    std::string scheme = "http";
    switch (GetParam()) {
        case RoutingUpstream::Microsocks:
            peer = start_microsocks(upstream_port, USER, PASSWORD);
            scheme = "socks5";
            break;
        case RoutingUpstream::Tinyproxy: peer = start_tinyproxy(upstream_port, dir.path(), USER, PASSWORD); break;
        case RoutingUpstream::StrictHttp:
            strict = std::make_unique<ScriptedServer>(strict_http_upstream("dGVzdGVyOnMzY3JldC1wdw==", refused));
            break;
    }
    TargetServers tls(dir.path());
    NamedServers named(3);
    AgentProcess agent(dir.path(), agent_config(scheme, strict ? strict->port() : upstream_port, USER, PASSWORD));

    // There is no --fail here: an error page would land in answers.txt and show up in the
    // comparison below.
    std::vector<std::string> args{bexlor::test::find_program("curl").string(), "-sS", "--max-time", "30", "-x",
                                  "http://127.0.0.1:" + std::to_string(agent.port())};
    if (!strict) {
        // The strict test upstream serves plain requests only.
        args.insert(args.end(), {"--cacert", tls.ca().string(), "-o", (dir / "tunnel.bin").string(),
                                 tls.https_url("/download")});
    }
    // The single -o above belongs to the first URL only. These three have none, so curl writes
    // their bodies to standard output in the order given.
    args.insert(args.end(), {named.url(0), named.url(1), named.url(2)});
    bexlor::platform::ProcessOptions options;
    options.std_out_file = dir / "answers.txt";
    ASSERT_EQ(bexlor::platform::Process::start(args, options).wait(60s), 0);

    // Had the agent kept sending to the first server on the reused connection, this would read
    // "server-A;" three times.
    EXPECT_EQ(bexlor::test::read_file(dir / "answers.txt"), "server-A;server-B;server-C;");
    // Only the strict upstream is given this counter; with the other two it stays 0.
    EXPECT_EQ(refused.load(), 0);
    if (!strict) {
        EXPECT_TRUE(bexlor::test::read_file(dir / "tunnel.bin") == tls.download());
    }
}

std::string routing_case_name(const ::testing::TestParamInfo<RoutingUpstream>& info) {
    switch (info.param) {
        case RoutingUpstream::Microsocks: return "Microsocks";
        case RoutingUpstream::Tinyproxy: return "Tinyproxy";
        case RoutingUpstream::StrictHttp: return "StrictHttp";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Upstreams, AgentRouting,
                         ::testing::Values(RoutingUpstream::Microsocks, RoutingUpstream::Tinyproxy,
                                           RoutingUpstream::StrictHttp),
                         routing_case_name);

}  // namespace
