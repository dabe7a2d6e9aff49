/*
 * Feeds raw bytes to parse_http_request and checks which of three states comes back: Complete with
 * the parsed request and the bytes used, Incomplete when more input is needed, or Invalid with the
 * HTTP status to answer.
 */
#include "remote/http_request.h"

#include <gtest/gtest.h>

namespace bexlor::remote {
namespace {

using State = ParseResult::State;

TEST(HttpRequestTest, ReadsMethodPathHeadersAndBody) {
    // Covers several rules at once: the query is dropped from the target, header names match in
    // any case, and spaces around a value are trimmed.
    const ParseResult result = parse_http_request(
        "POST /profiles/abc/start?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAUTHORIZATION:  Bearer t \r\n"
        "Content-Length: 4\r\n\r\n{}  extra");
    ASSERT_EQ(result.state, State::Complete);
    EXPECT_EQ(result.request.method, "POST");
    EXPECT_EQ(result.request.target, "/profiles/abc/start");
    EXPECT_EQ(result.request.header("authorization"), "Bearer t");
    EXPECT_EQ(result.request.body, "{}  ");
    // Consumed counts the head plus the four body bytes, leaving "extra" in the caller's buffer.
    EXPECT_EQ(result.consumed, std::string_view("POST /profiles/abc/start?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "AUTHORIZATION:  Bearer t \r\nContent-Length: 4\r\n\r\n{}  ")
                                   .size());
}

TEST(HttpRequestTest, WaitsForTheRestOfHeadAndBody) {
    // The blank line that ends the head has not arrived yet.
    EXPECT_EQ(parse_http_request("GET /profiles HTTP/1.1\r\nHost: x\r\n").state, State::Incomplete);
    // Five of the ten announced body bytes are present.
    EXPECT_EQ(parse_http_request("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345").state, State::Incomplete);
}

TEST(HttpRequestTest, RefusesMalformedAndOversizeRequests) {
    // The filler alone is MAX_HEAD_BYTES long, so the request line and header name push the head
    // over the limit.
    const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD_BYTES, 'a');
    // The 23-digit length does not fit in 64 bits and must still count as too large, not wrap
    // round to a small number or pass for a syntax error.
    const struct {
        std::string bytes;
        int status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET profiles HTTP/1.1\r\n\r\n", 400},
        {"GET /profiles HTTP/2\r\n\r\n", 505},
        {"GET /p HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"GET /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_BODY_BYTES + 1) + "\r\n\r\n", 413},
        {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {long_head, 431},                // no end of head in sight, already too long
        {long_head + "\r\n\r\n", 431},  // complete, but too long
    };
    for (const auto& c : cases) {
        const ParseResult result = parse_http_request(c.bytes);
        EXPECT_EQ(result.state, State::Invalid) << c.bytes.substr(0, 60);
        EXPECT_EQ(result.status, c.status) << c.bytes.substr(0, 60);
    }
}

}  // namespace
}  // namespace bexlor::remote
