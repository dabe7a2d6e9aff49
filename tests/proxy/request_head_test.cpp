#include <gtest/gtest.h>

#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"

using namespace bexlor::proxy;

namespace {

struct TargetCase {
    const char* head;
    const char* host;
    int port;
    const char* path;
};

class TargetParsing : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetParsing, FindsHostPortAndPath) {
    const TargetCase& c = GetParam();
    Target target = parse_target(parse_request_head(c.head));
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TargetParsing,
    ::testing::Values(
        TargetCase{"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "example.com", 443, "example.com:443"},
        TargetCase{"connect [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "2001:db8::1", 8443, "[2001:db8::1]:8443"},
        TargetCase{"GET http://Example.COM/a/b?x=1&y=2#frag HTTP/1.1\r\n\r\n", "example.com", 80, "/a/b?x=1&y=2"},
        TargetCase{"GET http://example.com HTTP/1.1\r\n\r\n", "example.com", 80, "/"},
        TargetCase{"GET http://example.com/? HTTP/1.1\r\n\r\n", "example.com", 80, "/"},
        TargetCase{"GET https://example.com/s HTTP/1.1\r\n\r\n", "example.com", 443, "/s"},
        TargetCase{"GET https://example.com:0/s HTTP/1.1\r\n\r\n", "example.com", 443, "/s"},
        TargetCase{"GET ftp://user:pw@example.com:2121/f HTTP/1.1\r\n\r\n", "example.com", 2121, "/f"},
        TargetCase{"GET http://[::1]:8080/v6 HTTP/1.1\r\n\r\n", "::1", 8080, "/v6"},
        TargetCase{"GET /plain?q HTTP/1.1\r\nHost: example.org\r\n\r\n", "example.org", 80, "/plain?q"},
        TargetCase{"GET /p HTTP/1.1\r\nHOST :  example.org:8080 \r\n\r\n", "example.org", 8080, "/p"},
        TargetCase{"GET /p HTTP/1.1\r\nHost: [fe80::1]:8080\r\n\r\n", "fe80::1", 8080, "/p"},
        TargetCase{"GET /p HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n", "fe80::1", 80, "/p"},
        TargetCase{"GET /p HTTP/1.1\r\nHost: first\r\nhost: second\r\n\r\n", "second", 80, "/p"}));

struct FailureCase {
    const char* head;
    const char* message;  // empty: any message
};

class TargetFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TargetFailures, AreBridgeErrors) {
    const FailureCase& c = GetParam();
    try {
        parse_target(parse_request_head(c.head));
        FAIL() << "parsed " << c.head;
    } catch (const ProxyBridgeError& error) {
        if (*c.message) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TargetFailures,
    ::testing::Values(FailureCase{"GET /p HTTP/1.1\r\n\r\n", "Host header is missing."},
                      FailureCase{"GET /p HTTP/1.1\r\nHost:   \r\n\r\n", "Host header is missing."},
                      FailureCase{"GET  / HTTP/1.1\r\n\r\n", "Host header is missing."},
                      FailureCase{"GARBAGE\r\n\r\n", ""},
                      FailureCase{"CONNECT example.com HTTP/1.1\r\n\r\n", ""},
                      FailureCase{"CONNECT example.com:https HTTP/1.1\r\n\r\n", ""},
                      FailureCase{"GET http://example.com:99999/ HTTP/1.1\r\n\r\n", ""},
                      FailureCase{"GET http://example.com:8o/ HTTP/1.1\r\n\r\n", ""},
                      FailureCase{"GET / HTTP/1.1\r\nHost: example.com:x\r\n\r\n", ""},
                      FailureCase{"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", ""}));

TEST(HeadRewriting, OriginFormDropsOnlyProxyHeaders) {
    RequestHead request = parse_request_head(
        "get http://example.com/a?b#c HTTP/1.0\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
        "PROXY-AUTHORIZATION: Basic eDp5\r\nProxy-Authorization : kept, no colon right after the name\r\n"
        "X-Other: 1\r\n\r\n");
    EXPECT_EQ(rewrite_for_origin_server(request, parse_target(request)),
              "get /a?b HTTP/1.0\r\nHost: example.com\r\nProxy-Authorization : kept, no colon right after the "
              "name\r\nX-Other: 1\r\n\r\n");
}

TEST(HeadRewriting, HttpUpstreamGetsOurCredentialsSecond) {
    RequestHead request = parse_request_head(
        "GET http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic browser\r\nHost: example.com\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(rewrite_for_http_upstream(request, credential_token("user", "pass")),
              "GET http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
              "Host: example.com\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(rewrite_for_http_upstream(request, ""),
              "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n");
}

TEST(HeadRewriting, CredentialTokenIsPaddedBase64OfUtf8) {
    EXPECT_EQ(credential_token("ю", "p:w"), "0Y46cDp3");
    EXPECT_EQ(credential_token("a", ""), "YTo=");
}

TEST(HeadParsing, FindsTheFirstBlankLine) {
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 18u);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\n"), std::string::npos);
}

}  // namespace
