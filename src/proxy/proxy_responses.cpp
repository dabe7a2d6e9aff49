/*
 * Builds the bridge's own 502 and 400 answers, each as one complete HTTP/1.1 message in a string.
 * Both public functions go through plain_text_response, which first replaces ill-formed UTF-8 and
 * then measures the body. A 502 can carry one more header that names the upstream's fault.
 */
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
        // Moves i past one character, or past an ill-formed sequence with c negative, so the loop
        // always advances. The bytes 'a', 0xFF, 'b' come out as five: the middle one becomes
        // three.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

// `extra` is pasted in unchanged, so a header line in it must bring its own CR LF. Content-Length
// counts the body after replacement, which can be longer than `text`.
std::string plain_text_response(std::string_view status_line, std::string_view text, std::string_view extra = {}) {
    std::string body = valid_utf8(text);
    return std::string(status_line) + "\r\n" + std::string(extra) +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string_view fault_name(UpstreamFault fault) {
    switch (fault) {
        case UpstreamFault::Login: return "login";
        case UpstreamFault::Refused: return "refused";
        case UpstreamFault::Timeout: return "timeout";
        case UpstreamFault::Target: return "target";
        case UpstreamFault::Protocol: return "protocol";
        case UpstreamFault::None: break;
    }
    // An empty name makes bad_gateway_response leave the fault header out.
    return {};
}

}  // namespace

std::string bad_gateway_response(std::string_view text, UpstreamFault fault) {
    const std::string_view name = fault_name(fault);
    const std::string extra = name.empty() ? std::string() : std::string(UPSTREAM_FAULT_HEADER) + ": " + std::string(name) + "\r\n";
    return plain_text_response("HTTP/1.1 502 Bad Gateway", text, extra);
}

std::string bad_request_response(std::string_view text) { return plain_text_response("HTTP/1.1 400 Bad Request", text); }

}  // namespace bexlor::proxy
