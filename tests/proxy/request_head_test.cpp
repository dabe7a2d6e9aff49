/*
 * Checks what becomes of the two heads a proxy handles, the browser's request and the server's
 * answer. A request goes through parse_request_head() and parse_target(), and the parsed head is
 * then rewritten either for the origin server or for an HTTP upstream. Bad requests are sorted by
 * exception type, which decides between a 400 and a 502. An answer is streamed through
 * CloseAfterAnswer: feed() passes on what may go to the browser, take_pending() yields what is
 * still held back, and complete() tells whether the end was found. The tables hold the inputs with
 * their exact expected output, so a change in header order shows up as a failure.
 */
#include <gtest/gtest.h>

#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"
#include "proxy/response_head.h"

using namespace bexlor::proxy;

namespace {

// `host` is expected without IPv6 brackets, and in lower case for the URI with capitals. `path` is
// what an origin server would be asked for; for CONNECT it is the target as written.
struct TargetCase {
    std::string head;
    std::string host;
    int port;
    std::string path;
};

class TargetParsing : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetParsing, FindsHostPortAndPath) {
    const TargetCase& c = GetParam();
    Target target = parse_target(parse_request_head(c.head));
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.path, c.path);
}

// Missing parts are filled in and useless ones dropped: no path gives `/`, `?q` right after the
// port gives `/?q`, an empty query and a fragment vanish. Port 0 in an https URI falls back to
// 443, although CONNECT with port 0 is refused. A host of 253 characters is the longest accepted;
// the failure table holds the 254 one. Names outside ASCII pass through byte for byte.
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
        TargetCase{"GET HTTP://example.com:2121?q HTTP/1.0\r\n\r\n", "example.com", 2121, "/?q"},
        TargetCase{"GET http://[::1]:8080/v6 HTTP/1.1\r\n\r\n", "::1", 8080, "/v6"},
        TargetCase{"CONNECT [[::1]]:443 HTTP/1.1\r\n\r\n", "::1", 443, "[[::1]]:443"},
        TargetCase{"CONNECT 10.0.0.1:65535 HTTP/1.1\r\n\r\n", "10.0.0.1", 65535, "10.0.0.1:65535"},
        TargetCase{"CONNECT \xd0\xbf.\xd1\x80\xd1\x84:443 HTTP/1.1\r\n\r\n", "\xd0\xbf.\xd1\x80\xd1\x84", 443,
                   "\xd0\xbf.\xd1\x80\xd1\x84:443"},
        TargetCase{"CONNECT under_score.example:443 HTTP/1.1\r\n\r\n", "under_score.example", 443,
                   "under_score.example:443"},
        TargetCase{"CONNECT " + std::string(253, 'a') + ":443 HTTP/1.1\r\n\r\n", std::string(253, 'a'), 443,
                   std::string(253, 'a') + ":443"}));

struct FailureCase {
    std::string head;
    bool refused;  // a request the bridge refuses (400) rather than a failure to serve it (502)
};

class TargetFailures : public ::testing::TestWithParam<FailureCase> {};

// ProxyRequestError is caught first, so a refusal is counted as one even if it is also a
// ProxyBridgeError. An exception of another type escapes and fails the test.
TEST_P(TargetFailures, AreRefusedOrFailed) {
    const FailureCase& c = GetParam();
    try {
        parse_target(parse_request_head(c.head));
        // The messages are cut to 80 characters because one head in the table is over 100000 bytes
        // long.
        FAIL() << "parsed " << c.head.substr(0, 80);
    } catch (const ProxyRequestError&) {
        EXPECT_TRUE(c.refused) << c.head.substr(0, 80);
    } catch (const ProxyBridgeError&) {
        EXPECT_FALSE(c.refused) << c.head.substr(0, 80);
    }
}

// The kind of request matters as well as the mistake: port 70000 in a CONNECT is a refusal, port
// 99999 in an absolute URI a failure to serve. `GET  /` with two spaces is refused, while an extra
// word before the version is a failure. The literals split after `\x01` and `\x7f` keep the
// following `b` from being read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Requests, TargetFailures,
    ::testing::Values(
        // Origin form, "//" paths included, and the asterisk form: what a web page reaching this
        // port by a rebound name would send. Authority form is for CONNECT only.
        FailureCase{"GET /p HTTP/1.1\r\nHost: example.org\r\n\r\n", true},
        FailureCase{"GET /p HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET //evil.example/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
        FailureCase{"GET //evil.example:8080/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET /\\evil.example/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"OPTIONS * HTTP/1.1\r\nHost: example.org\r\n\r\n", true},
        FailureCase{"GET  / HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET example.com:80 HTTP/1.1\r\n\r\n", true},
        // Absolute form needs the scheme http or https and an authority without user information.
        FailureCase{"GET ftp://example.com/f HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http:example.com/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http:/example.com/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http:///x HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://user@example.com/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://good.example\\@evil.example/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://[::1/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://[::1]x/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://[evil.example]/ HTTP/1.1\r\n\r\n", true},
        // Names longer than DNS allows, in either form.
        FailureCase{"CONNECT " + std::string(254, 'a') + ":443 HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://" + std::string(254, 'a') + "/ HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT " + std::string(100000, 'a') + ":443 HTTP/1.1\r\n\r\n", true},
        // A folded header line.
        FailureCase{"GET http://example.com/ HTTP/1.1\r\nX: 1\r\n Transfer-Encoding: chunked\r\n\r\n", true},
        // CONNECT targets that are not a host and a port 1-65535.
        FailureCase{"CONNECT example.com HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT example.com:https HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT host:0 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT host:70000 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT host:-1 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT :443 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT a\nb:443 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT a\x01" "b:443 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT a/b:443 HTTP/1.1\r\n\r\n", true},
        FailureCase{"CONNECT user@host:443 HTTP/1.1\r\n\r\n", true},
        FailureCase{"GET http://a\x7f" "b/ HTTP/1.1\r\n\r\n", true},
        // A lone CR or LF anywhere in the head.
        FailureCase{"GET http://example.com/ HTTP/1.1\r\nX: 1\nProxy-Authorization: x\r\n\r\n", true},
        FailureCase{"GET http://example.com/ HTTP/1.1\rX: 1\r\n\r\n", true},
        // Absolute URIs with a bad port, and request lines that are not one: failures (502).
        FailureCase{"GARBAGE\r\n\r\n", false},
        FailureCase{"GET http://example.com:99999/ HTTP/1.1\r\n\r\n", false},
        FailureCase{"GET http://example.com:8o/ HTTP/1.1\r\n\r\n", false},
        FailureCase{"GET http://example.com/ HTTP/2\r\n\r\n", false},
        FailureCase{"GET http://example.com/ x HTTP/1.1\r\n\r\n", false}));

// Every plain request asks its server to close after answering, so no later request on the
// browser's connection can reach it.
TEST(HeadRewriting, OriginFormDropsProxyHeadersAndAsksForClose) {
    RequestHead request = parse_request_head(
        "get http://example.com/a?b#c HTTP/1.0\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
        "PROXY-AUTHORIZATION: Basic eDp5\r\nProxy-Authorization : kept, no colon right after the name\r\n"
        "Connection: keep-alive\r\nX-Other: 1\r\n\r\n");
    // The method's case and the version stay as sent, and the fragment is gone. `Connection:
    // close` goes in right after the request line, in place of the browser's own Connection line.
    // Proxy headers are matched without regard to case but need the colon directly after the name,
    // so the line with a space before the colon passes as an ordinary header.
    EXPECT_EQ(rewrite_for_origin_server(request, parse_target(request)),
              "get /a?b HTTP/1.0\r\nConnection: close\r\nHost: example.com\r\nProxy-Authorization : kept, no colon "
              "right after the name\r\nX-Other: 1\r\n\r\n");
}

TEST(HeadRewriting, HttpUpstreamGetsOurCredentialsSecondAndAsksForClose) {
    RequestHead request = parse_request_head(
        "GET http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic browser\r\nHost: example.com\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n");
    // The target stays an absolute URI because the next hop is itself a proxy. The browser's own
    // Proxy-Authorization is replaced, not joined, by the one made from `user:pass`.
    EXPECT_EQ(rewrite_for_http_upstream(request, credential_token("user", "pass")),
              "GET http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
              "Connection: close\r\nHost: example.com\r\n\r\n");
    // An empty token means no Proxy-Authorization line at all; the browser's is dropped here too.
    // The same parsed request is used twice, so rewriting must leave it unchanged.
    EXPECT_EQ(rewrite_for_http_upstream(request, ""),
              "GET http://example.com/a HTTP/1.1\r\nConnection: close\r\nHost: example.com\r\n\r\n");
}

// Asking for a close would cancel the switch to another protocol, so here the Connection line is
// kept and no `close` is added. `Upgrade` is recognised as one item of a list, after `keep-alive`.
// The token is inserted as given, since rewriting does not encode it.
TEST(HeadRewriting, UpgradeRequestsKeepTheirConnectionHeader) {
    RequestHead request = parse_request_head(
        "GET http://example.com/ws HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive, Upgrade\r\n"
        "Upgrade: websocket\r\n\r\n");
    EXPECT_EQ(rewrite_for_origin_server(request, parse_target(request)),
              "GET /ws HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(rewrite_for_http_upstream(request, "dG9rZW4="),
              "GET http://example.com/ws HTTP/1.1\r\nProxy-Authorization: Basic dG9rZW4=\r\nHost: example.com\r\n"
              "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n");
}

TEST(HeadRewriting, CredentialTokenIsPaddedBase64OfUtf8) {
    // The letter takes two bytes in UTF-8, so `ю:p:w` is 6 bytes and encodes to 8 characters
    // without padding. The password may itself contain a colon.
    EXPECT_EQ(credential_token("ю", "p:w"), "0Y46cDp3");
    // An empty password still leaves the colon: `a:` is 2 bytes, which encode to 3 characters and
    // one `=`.
    EXPECT_EQ(credential_token("a", ""), "YTo=");
}

TEST(HeadParsing, FindsTheFirstBlankLine) {
    // The result is the offset just past the blank line: 14 characters of request line and 4 of CR
    // LF CR LF make 18. The second blank line, in the body, does not count.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 18u);
    // A bare LF does not make a blank line, so the head counts as unfinished.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\n"), std::string::npos);
}

// `browser_gets` is the full output, the added `Connection: close` included. `complete` is false
// where the close alone marks the end, or where the connection has become a tunnel.
struct AnswerCase {
    const char* name;
    std::vector<std::string> chunks;  // as the server's bytes arrive
    std::string browser_gets;
    bool complete;                   // the answer has ended: the connection may close
    // Set when the request was a HEAD: the answer may then state a length for a body that is not
    // sent.
    bool head_request = false;
};

class AnswerHeads : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerHeads, FinalHeadSaysCloseAndNothingPassesAfterTheAnswer) {
    const AnswerCase& c = GetParam();
    // In the server's pieces, and byte by byte: the same bytes pass and the same end is found.
    std::string whole;
    for (const std::string& chunk : c.chunks) whole += chunk;
    std::vector<std::string> single_bytes;
    for (char byte : whole) single_bytes.emplace_back(1, byte);
    // The cast gives both pointers the same type, which the braced list needs in order to be
    // deduced.
    for (const std::vector<std::string>* pieces : {&c.chunks, const_cast<const std::vector<std::string>*>(&single_bytes)}) {
        // A new object for each pass, since it remembers how far into the answer it is.
        CloseAfterAnswer answer(c.head_request);
        std::string out;
        for (const std::string& piece : *pieces) answer.feed(piece, out);
        // Adds what is still held back, as when the server closes, so that bytes stuck inside the
        // object show up in the comparison.
        out += answer.take_pending();
        EXPECT_EQ(out, c.browser_gets) << pieces->size() << " pieces";
        EXPECT_EQ(answer.complete(), c.complete) << pieces->size() << " pieces";
    }
}

// Sent right after an answer that has already ended; a byte of it in the output means that the end
// was found too late.
const std::string SECOND_ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";

// Interim 1xx heads pass unchanged and the search goes on to the final head, but after a 101 the
// rest passes untouched, even text that looks like a head. Chunked framing wins over
// `Content-Length: 99`: the chunks hold 2 and 10 (`A`) bytes, and the trailer's blank line ends
// the answer. In the HEAD and 304 rows, trusting the stated length of 10 would let `HTTP/1.1 2` of
// the second answer through as a body.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerHeads,
    ::testing::Values(
        AnswerCase{"KeepAliveReplaced",
                   {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\nPROXY-CONNECTION: x\r\n\r\nok"},
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                   true},
        AnswerCase{"WithoutLengthRunsToTheClose",
                   {"HT", "TP/1.0 404 No", "t Found\r\n", "\r", "\n", "body"},
                   "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nbody",
                   false},
        AnswerCase{"InterimHeadsPassFirst",
                   {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 204 No ",
                    "Content\r\n\r\n" + SECOND_ANSWER},
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
                   "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
                   true},
        AnswerCase{"SwitchingProtocolsBecomesATunnel",
                   {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\nHTTP/1.1 200 frame"},
                   "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\nHTTP/1.1 200 frame",
                   false},
        AnswerCase{"NotHttpPassesAsIs", {"SSH-2.0-x\r\n\r\n"}, "SSH-2.0-x\r\n\r\n", false},
        // A server that ignores our close and answers again (a pipelined request, say).
        AnswerCase{"SecondAnswerIsDropped",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + SECOND_ANSWER},
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                   true},
        AnswerCase{"ChunkedEndsAfterItsTrailer",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n",
                    "2;ext=1\r\nok\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n" + SECOND_ANSWER},
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n"
                   "2;ext=1\r\nok\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
                   true},
        AnswerCase{"HeadRequestsAnswerHasNoBody",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + SECOND_ANSWER},
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n",
                   true,
                   true},
        AnswerCase{"NotModifiedHasNoBody",
                   {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n" + SECOND_ANSWER},
                   "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nContent-Length: 10\r\n\r\n",
                   true}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(AnswerHeads, ServerClosingMidHeadGetsWhatItSent) {
    CloseAfterAnswer cut;
    std::string out;
    cut.feed("HTTP/1.1 200 OK\r\nX:", out);
    // Nothing passes until the head is whole, because its Connection lines may still have to be
    // replaced.
    EXPECT_EQ(out, "");
    // The cut head comes out as received, without an added `Connection: close`.
    EXPECT_EQ(cut.take_pending(), "HTTP/1.1 200 OK\r\nX:");
}

// A repeated length that differs, a list of different lengths and a signed length are errors here
// as they are for request bodies.
TEST(AnswerHeads, AmbiguousLengthsFailBeforeTheHeadPasses) {
    for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok",
                             "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nok"}) {
        CloseAfterAnswer answer;
        std::string out;
        EXPECT_THROW(answer.feed(head, out), ProxyBridgeError) << head;
        // Nothing may have been passed on when the error is thrown: once part of the answer was
        // with the browser, a 502 could no longer take its place.
        EXPECT_EQ(out, "") << head;
    }
}

}  // namespace
