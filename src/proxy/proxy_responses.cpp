#include "proxy/proxy_responses.h"

#include <unicode/utf8.h>

namespace bexlor::proxy {

namespace {

std::string valid_utf8(std::string_view text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string plain_text_response(std::string_view status_line, std::string_view text) {
    std::string body = valid_utf8(text);
    return std::string(status_line) + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

std::string bad_gateway_response(std::string_view text) { return plain_text_response("HTTP/1.1 502 Bad Gateway", text); }

std::string bad_request_response(std::string_view text) { return plain_text_response("HTTP/1.1 400 Bad Request", text); }

}  // namespace bexlor::proxy
