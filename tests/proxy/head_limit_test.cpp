// Every reader of a head holds it to HEADER_LIMIT on the head itself: how the bytes were split
// into reads, and what follows the head in the read that ends it, change nothing.
#include <gtest/gtest.h>

#include <string>

#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"
#include "proxy/response_head.h"
#include "proxy/upstream_handshake.h"

using namespace bexlor::proxy;

namespace {

// Each value selects a branch of reads(), which drives that reader through its own interface and
// reduces the result to an Outcome.
enum class Reader { RequestHead, ConnectAnswer, PlainAnswer };

/// A head of exactly `size` bytes (without its blank line when `ended` is false).
std::string head_of(std::size_t size, bool ended = true) {
    std::string head = "HTTP/1.1 200 OK\r\nX-Fill: ";
    const std::string end = ended ? "\r\n\r\n" : "\r\n";
    // For size 100 the start takes 25 bytes and the end 4, leaving 71 fill bytes. A size smaller
    // than start and end together would wrap around, as the arithmetic is unsigned.
    head += std::string(size - head.size() - end.size(), 'a');
    return head + end;
}

// Waiting means that all pieces were taken with neither a finished head nor an error. No case
// expects it, so it always fails the test.
enum class Outcome { Took, Waiting, TooLarge };

/// Feeds `pieces` to one reader.
Outcome reads(Reader reader, const std::vector<std::string>& pieces) {
    try {
        switch (reader) {
            case Reader::RequestHead: {
                std::string buffer;
                for (const std::string& piece : pieces) {
                    // The four bytes that end a head may be split between pieces, with up to three
                    // in the earlier one, so the search backs up by three. For a first piece of
                    // HEADER_LIMIT - 1 bytes it resumes at HEADER_LIMIT - 4, just before the end
                    // mark of a head of HEADER_LIMIT + 1. Shorter buffers start at 0, which avoids
                    // wrapping.
                    const std::size_t searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
                    buffer += piece;
                    if (find_head_end_within_limit(buffer, searched) != std::string::npos) return Outcome::Took;
                }
                return Outcome::Waiting;
            }
            case Reader::ConnectAnswer: {
                const UpstreamProxy upstream{"http", "127.0.0.1", 3128, "", ""};
                auto handshake = http_connect_handshake(upstream, "example.com", 443);
                std::string received, reply;
                for (const std::string& piece : pieces) {
                    received += piece;
                    if (handshake->feed(received, reply)) return Outcome::Took;
                }
                return Outcome::Waiting;
            }
            case Reader::PlainAnswer: {
                CloseAfterAnswer answer;
                std::string out;
                // Each piece is handed over alone, so the reader itself has to remember what came
                // before.
                for (const std::string& piece : pieces) answer.feed(piece, out);
                return out.empty() ? Outcome::Waiting : Outcome::Took;
            }
        }
    } catch (const ProxyBridgeError& error) {
        // The text tells this error apart from any other ProxyBridgeError, which would otherwise
        // also count as TooLarge.
        EXPECT_STREQ(error.what(), "HTTP headers are too large.");
        return Outcome::TooLarge;
    }
    return Outcome::Waiting;
}

struct LimitCase {
    const char* name;
    std::size_t head_size;
    bool ended;
    std::size_t first_piece;  // the rest, with "EARLY" after the head, comes in a second read
    bool accepted;
};

const char* reader_name(Reader reader) {
    switch (reader) {
        case Reader::RequestHead: return "Request";
        case Reader::ConnectAnswer: return "ConnectAnswer";
        case Reader::PlainAnswer: return "PlainAnswer";
    }
    return "Unknown";
}

class HeadLimits : public ::testing::TestWithParam<std::tuple<LimitCase, Reader>> {};

TEST_P(HeadLimits, HoldOnTheHeadWhateverTheReads) {
    const auto& [c, reader] = GetParam();
    // At the limit with a first piece of HEADER_LIMIT - 100, the second holds 100 bytes of head
    // and the 5 of "EARLY". The total passes the limit by 5, yet the head must be accepted. A
    // first_piece of 0 feeds an empty piece and then everything at once.
    const std::string bytes = head_of(c.head_size, c.ended) + "EARLY";
    EXPECT_EQ(reads(reader, {bytes.substr(0, c.first_piece), bytes.substr(c.first_piece)}),
              c.accepted ? Outcome::Took : Outcome::TooLarge);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, HeadLimits,
    ::testing::Combine(
        ::testing::Values(
            LimitCase{"AtTheLimitWithBytesAfterItInTheSameRead", HEADER_LIMIT, true, HEADER_LIMIT - 100, true},
            LimitCase{"AtTheLimitInOneRead", HEADER_LIMIT, true, 0, true},
            LimitCase{"OneByteOverEndingInTheReadThatCrosses", HEADER_LIMIT + 1, true, HEADER_LIMIT - 100, false},
            LimitCase{"OneByteOverInOneRead", HEADER_LIMIT + 1, true, 0, false},
            LimitCase{"OneByteOverSplitInItsBlankLine", HEADER_LIMIT + 1, true, HEADER_LIMIT - 1, false},
            LimitCase{"NotEndedPastTheLimit", HEADER_LIMIT + 2, false, HEADER_LIMIT - 100, false}),
        ::testing::Values(Reader::RequestHead, Reader::ConnectAnswer, Reader::PlainAnswer)),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" + reader_name(std::get<1>(param_info.param));
    });

}  // namespace
