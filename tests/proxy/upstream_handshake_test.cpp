// The upstream handshakes take the proxy's replies however the network splits them: byte by
// byte they end at the same byte as in one piece, and what follows stays for the target.
#include <gtest/gtest.h>

#include <string>

#include "proxy/upstream_handshake.h"

using namespace bexlor::proxy;

namespace {

struct Exchange {
    std::string sent;   // every byte the handshake asked to send, greeting first
    std::string rest;   // what it left of the replies
    bool open = false;
};

/// Feeds `replies` in pieces of `piece` bytes until the handshake opens or the bytes run out.
Exchange run(UpstreamHandshake& handshake, const std::string& replies, std::size_t piece) {
    Exchange result;
    result.sent = handshake.greeting();
    std::string received;
    for (std::size_t at = 0; at < replies.size() && !result.open; at += piece) {
        received += replies.substr(at, piece);
        result.open = handshake.feed(received, result.sent);
        if (result.open) result.rest = received + replies.substr(at + piece < replies.size() ? at + piece : replies.size());
    }
    return result;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

struct HandshakeCase {
    const char* name;
    std::string scheme;
    std::string user, password;
    std::string replies;        // the proxy's side, then early target bytes "EARLY"
    std::string expected_sent;
};

class Handshakes : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshakes, SplitRepliesEndAtTheSameByteAsWholeOnes) {
    const HandshakeCase& c = GetParam();
    const UpstreamProxy upstream{c.scheme, "127.0.0.1", 1080, c.user, c.password};
    for (std::size_t piece : {c.replies.size(), std::size_t{1}, std::size_t{3}}) {
        auto handshake = c.scheme == "socks5" ? socks5_handshake(upstream, "example.com", 443)
                                              : http_connect_handshake(upstream, "example.com", 443);
        const Exchange result = run(*handshake, c.replies, piece);
        EXPECT_TRUE(result.open) << "pieces of " << piece;
        EXPECT_EQ(result.sent, c.expected_sent) << "pieces of " << piece;
        EXPECT_EQ(result.rest, "EARLY") << "pieces of " << piece;
    }
}

const std::string SOCKS_REQUEST = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187});

INSTANTIATE_TEST_SUITE_P(
    Upstreams, Handshakes,
    ::testing::Values(
        HandshakeCase{"Socks5WithLoginAndNamedBoundAddress", "socks5", "u", "pw",
                      bytes({5, 2}) + bytes({1, 0}) + bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}) + "EARLY",
                      bytes({5, 2, 0, 2}) + bytes({1, 1}) + "u" + bytes({2}) + "pw" + SOCKS_REQUEST},
        HandshakeCase{"Socks5WithoutLoginIpv6BoundAddress", "socks5", "", "",
                      bytes({5, 0}) + bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}) + "EARLY",
                      bytes({5, 1, 0}) + SOCKS_REQUEST},
        HandshakeCase{"HttpConnectWithLogin", "http", "user", "pass",
                      "HTTP/1.1 200 Connection established\r\nX-Long: yes\r\n\r\nEARLY",
                      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
                      "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: Keep-Alive\r\n\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
