/*
 * Parses one HTTP request from the bytes received so far. parse_http_request keeps no state
 * between calls, so it needs the buffer from the request's first byte each time. It returns a
 * default result while the head or the body is incomplete, an Invalid one with an HTTP status for
 * a refusal, and a Complete one with the number of bytes used. The head comes first because only
 * its headers tell how long the body is.
 */
#include "remote/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace bexlor::remote {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

ParseResult invalid(int status, std::string message) {
    ParseResult result;
    result.state = ParseResult::State::Invalid;
    result.status = status;
    result.message = std::move(message);
    return result;
}

// Empty text is no token, so a header line that starts with a colon is refused, and so is one with
// a space before its colon.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

}  // namespace

std::string HttpRequest::header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
}

ParseResult parse_http_request(std::string_view buffer) {
    const std::size_t head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        // A head whose end has not come is awaited only up to the limit, so the buffer need not
        // grow without bound.
        if (buffer.size() > MAX_HEAD_BYTES) return invalid(431, "request head too large");
        return {};
    }
    // Catches an oversized head that arrived together with its end. The 4 counts the blank line
    // toward the limit.
    if (head_end + 4 > MAX_HEAD_BYTES) return invalid(431, "request head too large");

    ParseResult result;
    HttpRequest& request = result.request;
    std::string_view head = buffer.substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

    const std::size_t first_space = request_line.find(' ');
    const std::size_t last_space = request_line.rfind(' ');
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which leaves a target of 2 characters. "GET
    // /a" has one space, both searches give 3, and it is refused.
    if (first_space == std::string_view::npos || first_space == last_space) return invalid(400, "malformed request line");
    request.method = std::string(request_line.substr(0, first_space));
    const std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = request_line.substr(last_space + 1);
    if (!is_token(request.method) || target.empty() || target.front() != '/' ||
        target.find_first_of(" \t") != std::string_view::npos) {
        return invalid(400, "malformed request line");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return invalid(505, "HTTP/1.1 only");
    request.target = std::string(target.substr(0, target.find('?')));

    while (!head.empty()) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return invalid(400, "malformed header");
        const std::string name = lower(line.substr(0, colon));
        // Two lengths or two credentials leave no single right reading, so these repeats are
        // refused. For other names the last value replaces the earlier one.
        if (request.headers.count(name) != 0 && (name == "content-length" || name == "authorization")) {
            return invalid(400, "repeated header: " + name);
        }
        request.headers[name] = std::string(trim(line.substr(colon + 1)));
    }
    if (!request.header("transfer-encoding").empty()) return invalid(400, "chunked bodies are not accepted");

    std::size_t length = 0;
    if (const std::string declared = request.header("content-length"); !declared.empty()) {
        const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
        // from_chars accepts no sign or leading space here, and the end check refuses leftovers:
        // "12a" stops at the "a" and gives 400.
        if (error != std::errc() || end != declared.data() + declared.size()) {
            if (error == std::errc::result_out_of_range) return invalid(413, "request body too large");
            return invalid(400, "malformed Content-Length");
        }
    }
    if (length > MAX_BODY_BYTES) return invalid(413, "request body too large");
    const std::size_t body_start = head_end + 4;
    // The subtraction cannot wrap below zero, since the blank line was found and the buffer
    // therefore holds at least body_start bytes.
    if (buffer.size() - body_start < length) return {};
    request.body = std::string(buffer.substr(body_start, length));
    result.state = ParseResult::State::Complete;
    // With head_end at 96 and a length of 20 this is 120; bytes beyond that are not part of this
    // request.
    result.consumed = body_start + length;
    return result;
}

}  // namespace bexlor::remote
