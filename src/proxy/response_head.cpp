/*
 * Rewrites an HTTP answer as it streams through, in pieces of any size, so that its final head
 * says "Connection: close". The feed method collects bytes until a head is complete, passes
 * interim 1xx heads on unchanged, and at the final head sets up the body tracking that decides how
 * many later bytes still belong to the answer. A 101 turns the rest into an untouched tunnel.
 */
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
    // Three characters must follow the space, and all three must parse: "HTTP/1.1 200" has its
    // space at 8 and needs 12 bytes. A result of 0 is handled by feed as a final answer.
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
        // Searching from 2 skips the CR LF that the piece itself starts with.
        std::size_t next = head.find("\r\n", 2);
        std::string_view line = head.substr(0, next);
        // 19 is the length of CR LF plus "proxy-connection:", the longer of the two prefixes
        // compared.
        std::string lower = app::ascii_lower(line.substr(0, 19));
        if (lower.rfind("\r\nconnection:", 0) != 0 && lower.rfind("\r\nproxy-connection:", 0) != 0) out.append(line);
        if (next == std::string_view::npos) break;
        head.remove_prefix(next);
    }
    return out;
}

// Returns how many of `bytes` belong to the body; feed drops what lies beyond them.
std::size_t CloseAfterAnswer::body_bytes(std::string_view bytes) {
    const std::size_t taken = body_.take(bytes);
    if (body_.complete()) state_ = State::Complete;
    return taken;
}

void CloseAfterAnswer::feed(std::string_view bytes, std::string& out) {
    switch (state_) {
        case State::Tunnel: out.append(bytes); return;
        case State::Body: out.append(bytes.substr(0, body_bytes(bytes))); return;
        case State::Complete: return;
        case State::Heads: break;
    }
    pending_.append(bytes);
    while (state_ == State::Heads && !pending_.empty()) {
        // Compares only what has arrived: "HT" may still become a head and waits, while "HX" is
        // passed on as a body at once.
        const std::size_t compared = std::min(pending_.size(), STATUS_PREFIX.size());
        if (pending_.compare(0, compared, STATUS_PREFIX, 0, compared) != 0) {
            // Not an HTTP head: nothing to rewrite, and only the close tells its end.
            body_ = MessageBody::until_close();
            state_ = State::Body;
            break;
        }
        const std::size_t end = find_head_end_within_limit(pending_, searched_);
        if (end == std::string::npos) {
            // The last three bytes are searched again, as the blank line's CR LF CR LF may be
            // split between two reads.
            searched_ = pending_.size() >= 3 ? pending_.size() - 3 : 0;
            return;
        }
        const std::string_view head(pending_.data(), end);
        const int status = status_code(head);
        if (status == 101) {
            out.append(head);
            state_ = State::Tunnel;
        } else if (status >= 100 && status < 200) {
            // The state stays Heads, so the loop goes on to the next head, which may already be in
            // pending_.
            out.append(head);
        } else {
            body_ = answer_body(head, status, head_request_);
            out.append(with_connection_close(head));
            state_ = body_.complete() ? State::Complete : State::Body;
        }
        // `head` points into pending_, so it must not be used after this.
        pending_.erase(0, end);
        searched_ = 0;
    }
    std::string rest = std::move(pending_);
    pending_.clear();
    if (state_ == State::Tunnel) {
        out.append(rest);
    } else if (state_ == State::Body) {
        out.append(std::string_view(rest).substr(0, body_bytes(rest)));
    }
}

}  // namespace bexlor::proxy
