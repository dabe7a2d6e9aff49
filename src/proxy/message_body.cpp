/*
 * Works out from a message head how its body is framed, then counts body bytes as they stream
 * past. request_body and answer_body read the header lines through header_values, list_items and
 * content_length, and return a MessageBody of one kind. Its take method says how many bytes of
 * each piece belong to the body and keeps its position in left_, chunk_ and size_digits_, so a
 * piece may break off anywhere, but pieces must come in order. Ambiguous request framing is
 * refused, while an answer without a usable length or final chunked coding runs until the
 * connection closes.
 */
#include "proxy/message_body.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/app_text.h"
#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

namespace {

using app::ascii_lower;

constexpr int MAX_CHUNK_SIZE_DIGITS = 16;  // a 64-bit size

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same buffer, so it is valid only as long as the head is; all-blank
// text gives an empty view.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

/// The values of the header lines named `name` (lower case), in order. `strict`: a name with
/// white space before its colon is an error rather than another name.
std::vector<std::string_view> header_values(std::string_view head, std::string_view name, bool strict) {
    std::vector<std::string_view> values;
    // Starting at the first CR LF skips the request or status line, so it is never taken for a
    // header.
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos) {
        line_start += 2;
        const std::size_t line_end = head.find("\r\n", line_start);
        const std::string_view line = head.substr(line_start, line_end - line_start);
        // Moved on before the checks below, so that each continue still advances to the next line.
        line_start = line_end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view raw_name = line.substr(0, colon);
        const std::string_view trimmed = trim_blanks(raw_name);
        if (trimmed.size() != name.size() || ascii_lower(trimmed) != name) continue;
        // Blanks on either side of the name count: "Content-Length : 5" throws when strict and is
        // otherwise read as Content-Length.
        if (strict && trimmed.size() != raw_name.size()) {
            throw ProxyRequestError("White space around a header name that frames the body.");
        }
        values.push_back(trim_blanks(line.substr(colon + 1)));
    }
    return values;
}

/// The items of comma-separated header values, trimmed, empty ones left out.
std::vector<std::string_view> list_items(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> items;
    for (std::string_view value : values) {
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            const std::string_view item = trim_blanks(value.substr(0, comma));
            // "5, ,5" gives two items, both "5".
            if (!item.empty()) items.push_back(item);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return items;
}

/// The one length that every Content-Length item names; nullopt when there is none; throws
/// `Error` for a value that is not a decimal number or for two different lengths.
template <class Error>
std::optional<std::uint64_t> content_length(std::string_view head, bool strict) {
    const std::vector<std::string_view> values = header_values(head, "content-length", strict);
    if (values.empty()) return std::nullopt;
    const std::vector<std::string_view> items = list_items(values);
    // A header that is present but holds no value, such as a lone comma, is an error and not the
    // same as an absent one.
    if (items.empty()) throw Error("Invalid Content-Length.");
    std::optional<std::uint64_t> length;
    for (std::string_view item : items) {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
        // from_chars stops at the first character that is no digit, so "12x" is caught by end
        // falling short; a number beyond 64 bits sets error.
        if (error != std::errc() || end != item.data() + item.size() || item.front() == '+' || item.front() == '-') {
            throw Error("Invalid Content-Length.");
        }
        // Numbers are compared, not text: "5, 5" gives 5, while "5, 6" throws.
        if (length && *length != value) throw Error("Conflicting Content-Length values.");
        length = value;
    }
    return length;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void malformed_chunk() { throw ProxyRequestError("Malformed chunked body."); }

}  // namespace

bool MessageBody::complete() const {
    switch (kind_) {
        case Kind::None: return true;
        case Kind::Length: return left_ == 0;
        case Kind::Chunked: return chunk_ == Chunk::Done;
        // Only the close of the connection ends such a body, and this object does not see it.
        case Kind::UntilClose: return false;
    }
    return false;
}

std::size_t MessageBody::take(std::string_view bytes) {
    switch (kind_) {
        case Kind::None: return 0;
        case Kind::Length: {
            // With 10 bytes left and 15 offered, 10 are taken and the other 5 lie beyond the body.
            // The minimum is found in 64 bits, so the narrowing cannot cut it.
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
            left_ -= taken;
            return taken;
        }
        case Kind::Chunked: return take_chunked(bytes);
        case Kind::UntilClose: return bytes.size();
    }
    return 0;
}

// Chunk sizes, extensions and trailer lines end with CR LF and nothing else: a lone LF that a
// server took for a line end would make it see a different end than ours.
std::size_t MessageBody::take_chunked(std::string_view bytes) {
    std::size_t at = 0;
    // Stops at Done even with bytes remaining, so the returned count excludes whatever follows the
    // final CR LF.
    while (at < bytes.size() && chunk_ != Chunk::Done) {
        const char c = bytes[at];
        switch (chunk_) {
            case Chunk::Size:
                if (const int digit = hex_digit(c); digit >= 0) {
                    // Sixteen digits of four bits fill left_ exactly; one more would shift the top
                    // bits out. Leading zeros count as well.
                    if (++size_digits_ > MAX_CHUNK_SIZE_DIGITS) malformed_chunk();
                    // "1A" gives 1, then 1 * 16 + 10 = 26. left_ is 0 before the first digit,
                    // because Data is left only once it has counted down to 0.
                    left_ = left_ << 4 | static_cast<std::uint64_t>(digit);
                } else if (size_digits_ == 0) {
                    malformed_chunk();
                } else if (c == '\r') {
                    chunk_ = Chunk::SizeEnd;
                } else if (c == ';') {
                    chunk_ = Chunk::Extension;
                } else {
                    malformed_chunk();
                }
                break;
            case Chunk::Extension:
                if (c == '\r') {
                    chunk_ = Chunk::SizeEnd;
                } else if (c == '\n') {
                    malformed_chunk();
                }
                break;
            case Chunk::SizeEnd:
                if (c != '\n') malformed_chunk();
                size_digits_ = 0;
                // A chunk of size 0 is the last one: trailer lines or the closing blank line
                // follow it, not data.
                chunk_ = left_ == 0 ? Chunk::TrailerStart : Chunk::Data;
                break;
            case Chunk::Data: {
                const std::size_t taken =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
                left_ -= taken;
                at += taken;
                if (left_ == 0) chunk_ = Chunk::DataCr;
                // at already stands on the byte after the data; the increment below the switch
                // would skip it unchecked.
                continue;
            }
            case Chunk::DataCr:
                if (c != '\r') malformed_chunk();
                chunk_ = Chunk::DataLf;
                break;
            case Chunk::DataLf:
                if (c != '\n') malformed_chunk();
                chunk_ = Chunk::Size;
                break;
            case Chunk::TrailerStart:
                // A CR at the start of a line means the blank line that ends the body; other text
                // opens a trailer line, which is passed over unread.
                if (c == '\r') {
                    chunk_ = Chunk::LastLf;
                } else if (c == '\n') {
                    malformed_chunk();
                } else {
                    chunk_ = Chunk::TrailerLine;
                }
                break;
            case Chunk::TrailerLine:
                if (c == '\r') {
                    chunk_ = Chunk::TrailerLf;
                } else if (c == '\n') {
                    malformed_chunk();
                }
                break;
            case Chunk::TrailerLf:
                if (c != '\n') malformed_chunk();
                chunk_ = Chunk::TrailerStart;
                break;
            case Chunk::LastLf:
                if (c != '\n') malformed_chunk();
                chunk_ = Chunk::Done;
                break;
            case Chunk::Done: break;
        }
        ++at;
    }
    return at;
}

MessageBody request_body(std::string_view head) {
    const std::vector<std::string_view> encodings = header_values(head, "transfer-encoding", true);
    const std::optional<std::uint64_t> length = content_length<ProxyRequestError>(head, true);
    if (encodings.empty()) {
        // A length of 0 becomes none, as if the header were absent.
        return length && *length > 0 ? MessageBody::length(*length) : MessageBody::none();
    }
    // Either header alone tells the end; together, or with other codings, peers disagree.
    if (length) throw ProxyRequestError("Both Content-Length and Transfer-Encoding.");
    const std::string_view request_line = head.substr(0, head.find("\r\n"));
    if (request_line.ends_with(" HTTP/1.0")) throw ProxyRequestError("Transfer-Encoding in an HTTP/1.0 request.");
    const std::vector<std::string_view> codings = list_items(encodings);
    // "Chunked" passes, "gzip, chunked" does not. An empty list is refused by the size test before
    // front() is called.
    if (codings.size() != 1 || ascii_lower(codings.front()) != "chunked") {
        throw ProxyRequestError("Unsupported Transfer-Encoding.");
    }
    return MessageBody::chunked();
}

MessageBody answer_body(std::string_view head, int status, bool head_request) {
    // These answers have no body whatever their headers announce, so this comes before any header
    // is read.
    if (head_request || (status >= 100 && status < 200) || status == 204 || status == 304) return MessageBody::none();
    // A Transfer-Encoding header without items counts as absent here, and Content-Length decides.
    const std::vector<std::string_view> codings = list_items(header_values(head, "transfer-encoding", false));
    if (!codings.empty()) {
        // Transfer-Encoding wins over Content-Length; a last coding other than chunked runs to the close.
        return ascii_lower(codings.back()) == "chunked" ? MessageBody::chunked() : MessageBody::until_close();
    }
    const std::optional<std::uint64_t> length = content_length<ProxyBridgeError>(head, false);
    // Without a length the answer runs to the close, unlike a request, which then has no body.
    if (!length) return MessageBody::until_close();
    return *length > 0 ? MessageBody::length(*length) : MessageBody::none();
}

}  // namespace bexlor::proxy
