// Where an HTTP/1.1 message's body ends (RFC 9112 section 6): a connection carries one request
// and one answer, and nothing after the end of either may be passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bexlor::proxy {

class MessageBody {
public:
    enum class Kind { None, Length, Chunked, UntilClose };

    static MessageBody none() { return MessageBody(Kind::None, 0); }
    static MessageBody length(std::uint64_t bytes) { return MessageBody(Kind::Length, bytes); }
    static MessageBody chunked() { return MessageBody(Kind::Chunked, 0); }
    static MessageBody until_close() { return MessageBody(Kind::UntilClose, 0); }

    Kind kind() const { return kind_; }
    /// How many bytes from the front of `bytes` belong to the body; those after its end do not.
    /// Throws ProxyRequestError on a malformed chunked body.
    std::size_t take(std::string_view bytes);
    /// True once the body's last byte has passed.
    bool complete() const;

private:
    enum class Chunk { Size, Extension, SizeEnd, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, LastLf, Done };

    MessageBody(Kind kind, std::uint64_t left) : kind_(kind), left_(left) {}
    std::size_t take_chunked(std::string_view bytes);

    Kind kind_;
    std::uint64_t left_;  // Length: bytes still to come; Chunked: of the current chunk
    Chunk chunk_ = Chunk::Size;
    int size_digits_ = 0;
};

/// The body of a request with this head (CR LF lines, the closing blank line included). Throws
/// ProxyRequestError when its end cannot be told for certain: an invalid or repeated
/// Content-Length, a transfer coding other than chunked alone, both headers at once.
MessageBody request_body(std::string_view head);

/// The body of an answer with this final head and `status`, to a HEAD request or not. Throws
/// ProxyBridgeError when its Content-Length is invalid or repeated with another value.
MessageBody answer_body(std::string_view head, int status, bool head_request);

}  // namespace bexlor::proxy
