// Where a request's body ends decides what reaches the server: anything past it is the next
// request, which must not go there.
#include <gtest/gtest.h>

#include <string>

#include "proxy/message_body.h"
#include "proxy/proxy_bridge.h"

using namespace bexlor::proxy;

namespace {

// The test sends `body` followed by a second request, so `body` has to hold exactly the bytes the
// framing covers. In a refused row it may stop anywhere, since just the exception is checked.
struct BodyCase {
    const char* name;
    std::string head_lines;     // after the request line
    std::string body;  // what follows the head, up to the next request
    bool refused = false;
};

/// The body's size when `bytes` arrive whole and when they arrive byte by byte; both must agree.
std::size_t body_size(const std::string& head, const std::string& bytes, bool* complete) {
    MessageBody whole = request_body(head);
    const std::size_t taken = whole.take(bytes);
    MessageBody split = request_body(head);
    std::size_t split_taken = 0;
    // The counts can be added up because take() returns 0 once the body has ended, so the bytes of
    // the following request add nothing.
    for (char byte : bytes) split_taken += split.take(std::string_view(&byte, 1));
    EXPECT_EQ(split_taken, taken);
    EXPECT_EQ(split.complete(), whole.complete());
    *complete = whole.complete();
    return taken;
}

class RequestBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodies, EndWhereTheirFramingSaysAndNotAfter) {
    const BodyCase& c = GetParam();
    const std::string head = "POST http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + c.head_lines + "\r\n";
    const std::string next = "GET http://other.example/ HTTP/1.1\r\n\r\n";
    bool complete = false;
    // The throw may come from request_body() on the head or from take() on the bytes; this test
    // accepts both.
    if (c.refused) {
        EXPECT_THROW(body_size(head, c.body + next, &complete), ProxyRequestError);
        return;
    }
    // `next` is in the input but not in the expected count: for Length, 4 bytes are taken. NoBody
    // expects 0 taken and still a complete body.
    EXPECT_EQ(body_size(head, c.body + next, &complete), c.body.size());
    EXPECT_TRUE(complete);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, RequestBodies,
    ::testing::Values(
        BodyCase{"NoBody", "", ""},
        BodyCase{"Length", "Content-Length: 4\r\n", "body"},
        BodyCase{"LengthZero", "content-length: 0\r\n", ""},
        BodyCase{"RepeatedSameLength", "Content-Length: 4\r\nContent-Length: 4, 4\r\n", "body"},
        BodyCase{"Chunked", "Transfer-Encoding: chunked\r\n", "4\r\nwiki\r\n5;a=b\r\npedia\r\n0\r\n\r\n"},
        BodyCase{"ChunkedWithTrailer", "Transfer-Encoding: Chunked\r\n", "1\r\nx\r\n0\r\nT: 1\r\n\r\n"},
        BodyCase{"ChunkedHexSize", "Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n0\r\n\r\n"},
        // What peers would frame differently is refused before anything goes upstream.
        BodyCase{"ConflictingLengths", "Content-Length: 4\r\nContent-Length: 5\r\n", "body", true},
        BodyCase{"LengthList", "Content-Length: 4, 5\r\n", "body", true},
        BodyCase{"SignedLength", "Content-Length: +4\r\n", "body", true},
        BodyCase{"EmptyLength", "Content-Length:\r\n", "", true},
        BodyCase{"HugeLength", "Content-Length: 99999999999999999999999\r\n", "", true},
        BodyCase{"SpaceBeforeColon", "Content-Length : 4\r\n", "body", true},
        BodyCase{"LengthAndChunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", true},
        BodyCase{"OtherCoding", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", true},
        BodyCase{"ChunkedTwice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
                 true},
        BodyCase{"ChunkSizeWithBareLf", "Transfer-Encoding: chunked\r\n", "4\nwiki\r\n0\r\n\r\n", true},
        BodyCase{"ChunkDataNotEndedByCrLf", "Transfer-Encoding: chunked\r\n", "4\r\nwikiX\r\n0\r\n\r\n", true},
        BodyCase{"ChunkSizeNotHex", "Transfer-Encoding: chunked\r\n", "g\r\n", true},
        BodyCase{"ChunkSizeWithSpace", "Transfer-Encoding: chunked\r\n", "4 4\r\n", true},
        BodyCase{"ChunkSizeTooLong", "Transfer-Encoding: chunked\r\n", "10000000000000000\r\n", true}),
    [](const auto& case_info) { return case_info.param.name; });

// The version decides here: the same header line is accepted in the HTTP/1.1 cases, and the head
// is refused before a body byte is read.
TEST(RequestBodies, ChunkedInAnHttp10RequestIsRefused) {
    EXPECT_THROW(request_body("POST http://example.com/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"),
                 ProxyRequestError);
}

TEST(RequestBodies, AnUnfinishedBodyTakesEverythingAndIsNotComplete) {
    MessageBody body = request_body("POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The size line `10` is hex for 16. It takes 4 bytes with its CR LF, and 4 of the 16 data
    // bytes follow: 8.
    EXPECT_EQ(body.take("10\r\n0123"), 8u);
    EXPECT_FALSE(body.complete());
    // The 12 data bytes still due, their CR LF and the 5 bytes of the last chunk make 19; `GET` is
    // left over.
    EXPECT_EQ(body.take("456789abcdef\r\n0\r\n\r\nGET"), 19u);
    EXPECT_TRUE(body.complete());
    EXPECT_EQ(body.take("more"), 0u);
}

}  // namespace
