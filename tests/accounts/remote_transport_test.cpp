// Transport failures of the client: which requests are tried again, and the code of each
// kind of failure.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "client_fixture.h"
#include "platform/unique_fd.h"

namespace bexlor::accounts::client_test {
namespace {

// Accepts connections and closes them at once, counting them: a transport failure on every try.
class DroppingPeer {
public:
    // The address is zeroed, so bind asks for port 0 and the kernel picks a free one. Listening
    // starts before the constructor returns, so a client may connect at once, even before the
    // thread reaches accept.
    DroppingPeer() {
        fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        // The order matters: getsockname can report the chosen port only after bind. It overwrites
        // address, from which port_ is then read, and also updates size.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_.get(), 16) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the socket is listening and the members the loop uses are ready.
        thread_ = std::thread([this] {
            while (true) {
                const platform::UniqueFd client(::accept(fd_.get(), nullptr, nullptr));
                // stop_ is checked after accept, so a connection that arrives during shutdown ends
                // the loop and is not counted.
                if (client.get() < 0 || stop_) {
                    return;
                }
                // Counted before client goes out of scope and the connection closes. A caller that
                // has seen its request fail therefore finds that try already included in
                // accepted().
                ++accepted_;
            }
        });
    }
    // stop_ is set before the shutdown that wakes the thread from accept. The join must follow
    // while fd_ is still open, since the members are destroyed only after this body.
    ~DroppingPeer() {
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

private:
    platform::UniqueFd fd_;
    int port_ = 0;
    // Written by the destroying thread and read by the accepting one, hence atomic; accepted_
    // crosses the threads the other way.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The peer's count shows the number of tries. The GET makes three connections, and the sign-in
// adds only one, which gives 3 + 1 = 4.
TEST_F(ClientTest, OnlyGetIsRetriedAfterATransportFailure) {
    DroppingPeer peer;
    RemoteAccountStore client(peer.url(), options());
    const AuthError get = error_of([&] { client.request("GET", "/x", std::nullopt, {.authenticated = false}); });
    EXPECT_EQ(get.code(), "SERVICE_UNAVAILABLE");
    // No HTTP answer arrived, so there is no status to report.
    EXPECT_FALSE(get.status_code());
    EXPECT_EQ(peer.accepted(), 3);
    error_of([&] { client.authenticate("ivan", "password1"); });
    EXPECT_EQ(peer.accepted(), 4);
}

// Runs the same sign-in against four addresses that fail at different stages: waiting for an
// answer, connecting, resolving the name and reaching the network. Each must give its own code and
// message.
TEST_F(ClientTest, TransportFailuresHaveTheirOwnCodes) {
    // Listens but never accepts nor answers.
    const platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    // Connections are completed by the kernel from the backlog without accept, so the client gets
    // through to this socket and then waits until its timeout.
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

    struct Case {
        std::string url;
        std::string code;
        std::string message;
    };
    // The port is known only after getsockname above, so the table must be built after the socket
    // is set up. Names under .invalid are reserved and never resolve, which gives the DNS case
    // without relying on a real host.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "CONNECTION_TIMEOUT",
         "Время ожидания ответа сервера Tovane истекло."},
        {"http://127.0.0.1:" + std::to_string(bexlor::test::free_loopback_port()), "CONNECTION_REFUSED",
         "Сервер Tovane отклонил подключение."},
        {"http://bexlor-no-such-host.invalid", "DNS_ERROR", "Не удалось найти сервер Tovane в сети."},
        // The network is unreachable: Linux answers a TCP connect to the broadcast address so.
        {"http://255.255.255.255:9", "SERVICE_UNAVAILABLE",
         "Не удалось подключиться к серверу Tovane. Проверьте интернет-соединение и повторите попытку."},
    };
    for (const auto& c : cases) {
        // Adds the address to any failure message from this round of the loop.
        SCOPED_TRACE(c.url);
        auto opts = options();
        opts.environment = "development";
        // Keeps the silent listener from holding up the test, as that case ends only when the
        // timeout runs out.
        opts.timeout = 300ms;
        RemoteAccountStore client(c.url, opts);
        const AuthError error = error_of([&] { client.authenticate("ivan", "password1"); });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_FALSE(error.status_code());
        EXPECT_FALSE(error.request_id());
    }
}

}  // namespace
}  // namespace bexlor::accounts::client_test
