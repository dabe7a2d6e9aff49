#include "proxy/response_head.h"

#include <charconv>

#include "core/app_text.h"
#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

namespace {

constexpr std::string_view STATUS_PREFIX = "HTTP/";

/// The status code of a head's first line, or 0 when it has none.
int status_code(std::string_view head) {
    std::size_t space = head.find(' ');
    if (space == std::string_view::npos || head.size() < space + 4) return 0;
    int code = 0;
    auto [end, error] = std::from_chars(head.data() + space + 1, head.data() + space + 4, code);
    return error == std::errc() && end == head.data() + space + 4 ? code : 0;
}

}  // namespace

std::string with_connection_close(std::string_view head) {
    std::string out;
    std::size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return std::string(head);
    out.append(head.substr(0, line_end));
    out.append("\r\nConnection: close");
    head.remove_prefix(line_end);
    // Each remaining piece starts with its CR LF; the closing blank line is the last one.
    while (!head.empty()) {
        std::size_t next = head.find("\r\n", 2);
        std::string_view line = head.substr(0, next);
        std::string lower = app::ascii_lower(line.substr(0, 19));
        if (lower.rfind("\r\nconnection:", 0) != 0 && lower.rfind("\r\nproxy-connection:", 0) != 0) out.append(line);
        if (next == std::string_view::npos) break;
        head.remove_prefix(next);
    }
    return out;
}

void CloseAfterAnswer::feed(std::string_view bytes, std::string& out) {
    pending_.append(bytes);
    while (!done_ && !pending_.empty()) {
        const std::size_t compared = std::min(pending_.size(), STATUS_PREFIX.size());
        if (pending_.compare(0, compared, STATUS_PREFIX, 0, compared) != 0) {
            done_ = true;  // not an HTTP head: nothing to rewrite
            break;
        }
        const std::size_t end = find_head_end(pending_);
        if (end == std::string::npos) {
            if (pending_.size() > HEADER_LIMIT) throw ProxyBridgeError("HTTP headers are too large.");
            return;
        }
        const std::string_view head(pending_.data(), end);
        const int status = status_code(head);
        if (status >= 100 && status < 200) {
            out.append(head);
            done_ = status == 101;
        } else {
            out.append(with_connection_close(head));
            done_ = true;
        }
        pending_.erase(0, end);
    }
    if (done_) {
        out.append(pending_);
        pending_.clear();
    }
}

}  // namespace bexlor::proxy
