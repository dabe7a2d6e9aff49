#include "proxy/request_head.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/app_text.h"
#include "platform/base64.h"
#include "platform/socket.h"
#include "proxy/idna.h"
#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

using app::ascii_lower;
using app::ascii_upper;

namespace {

constexpr std::string_view CRLF = "\r\n";
// The longest name DNS can look up, in its ASCII form.
constexpr std::size_t MAX_HOST_NAME = 253;

bool is_space(unsigned char c) {
    // White space of ISO-8859-1 text: ASCII space and controls, NEL and no-break space.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool starts_with_lower(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && ascii_lower(line.substr(0, prefix.size())) == prefix;
}

std::vector<std::string> split_lines(std::string_view head) {
    std::vector<std::string> lines;
    for (;;) {
        std::size_t end = head.find(CRLF);
        if (end == std::string_view::npos) {
            lines.emplace_back(head);
            return lines;
        }
        lines.emplace_back(head.substr(0, end));
        head.remove_prefix(end + CRLF.size());
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += CRLF;
        out += lines[i];
    }
    return out;
}

/// A decimal port 0..65535; nullopt for anything else.
std::optional<int> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return std::nullopt;
    return value;
}

int require_port(std::string_view text) {
    auto port = parse_port(text);
    if (!port) throw ProxyBridgeError("Invalid port number.");
    return *port;
}

struct RequestLine {
    std::string method;
    std::string target;
    std::string version;
};

/// HTTP/1.x only: the body's end is worked out by its rules.
void check_version(const std::string& version) {
    if (version.size() != 8 || version.compare(0, 7, "HTTP/1.") != 0 || version[7] < '0' || version[7] > '9') {
        throw ProxyBridgeError("Malformed request line.");
    }
}

RequestLine split_request_line(const std::string& line) {
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) throw ProxyBridgeError("Malformed request line.");
    return {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

/// The parts of an absolute-form target that locate its server.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port_text;
    std::string path;
    std::string query;
};

/// An absolute-form target (RFC 9112 section 3.2.2) of scheme http or https, with an authority
/// and no user information; anything else is refused. Origin form ("/x", "//host/x", "/\x")
/// and asterisk form are what something that takes this port for a web server sends (a page
/// rebinding its name to 127.0.0.1, say), never a browser using its proxy.
UrlParts split_absolute_target(std::string_view url) {
    const std::size_t colon = url.find(':');
    const std::string scheme = colon == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, colon));
    if ((scheme != "http" && scheme != "https") || url.substr(colon + 1, 2) != "//") {
        throw ProxyRequestError("Requests to a proxy must name their server (absolute URI).");
    }
    UrlParts parts;
    parts.scheme = scheme;
    url.remove_prefix(colon + 3);
    const std::size_t end = url.find_first_of("/?#");
    const std::string_view authority = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    // Peers split "a@b@c" or "a\@b" differently: the server we route to must be the one they see.
    if (authority.find('@') != std::string_view::npos) {
        throw ProxyRequestError("User information in the request URI.");
    }
    std::size_t fragment = url.find('#');
    url = url.substr(0, fragment);
    std::size_t question = url.find('?');
    parts.path = std::string(url.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(url.substr(question + 1));

    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw ProxyRequestError("Invalid host in the request URI.");
        parts.host = std::string(authority.substr(1, close - 1));
        if (!platform::parse_ipv6_literal(parts.host)) throw ProxyRequestError("Invalid host in the request URI.");
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw ProxyRequestError("Invalid host in the request URI.");
        if (!after.empty()) parts.port_text = std::string(after.substr(1));
    } else {
        std::size_t port_colon = authority.find(':');
        parts.host = std::string(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos) parts.port_text = std::string(authority.substr(port_colon + 1));
    }
    parts.host = ascii_lower(parts.host);
    return parts;
}

/// A host name (international names included: they are converted later) or an IP literal;
/// nothing that could change the meaning of a SOCKS5 name or an HTTP line.
bool is_valid_host(const std::string& host) {
    if (host.empty()) return false;
    if (platform::parse_ipv4_literal(host) || platform::parse_ipv6_literal(host)) return true;
    return std::all_of(host.begin(), host.end(), [](char raw) {
        auto c = static_cast<unsigned char>(raw);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c >= 0x80;
    });
}

/// Refuses a host that is not valid, or a name longer than DNS allows in the form it is
/// looked up in; the same for both kinds of upstream.
void check_host(const std::string& host, const char* invalid_message) {
    if (!is_valid_host(host)) throw ProxyRequestError(invalid_message);
    if (host.size() > MAX_HOST_NAME || host_to_ascii(host).size() > MAX_HOST_NAME) {
        throw ProxyRequestError("Target hostname is too long.");
    }
}

Target connect_target(const std::string& request_target) {
    std::size_t colon = request_target.rfind(':');
    if (colon == std::string::npos) throw ProxyRequestError("CONNECT target has no port.");
    std::string_view host(request_target.data(), colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    Target target{std::string(host), 0, request_target};
    check_host(target.host, "Invalid CONNECT target host.");
    std::optional<int> port = parse_port(std::string_view(request_target).substr(colon + 1));
    if (!port || *port == 0) throw ProxyRequestError("Invalid CONNECT target port.");
    target.port = *port;
    return target;
}

}  // namespace

std::size_t find_head_end(std::string_view buffer, std::size_t search_from) {
    std::size_t found = buffer.find("\r\n\r\n", search_from);
    return found == std::string_view::npos ? found : found + 4;
}

std::size_t find_head_end_within_limit(std::string_view buffer, std::size_t search_from) {
    const std::size_t end = find_head_end(buffer, search_from);
    if (end == std::string_view::npos ? buffer.size() > HEADER_LIMIT : end > HEADER_LIMIT) {
        throw ProxyBridgeError("HTTP headers are too large.");
    }
    return end;
}

RequestHead parse_request_head(std::string_view head) {
    RequestHead request;
    request.lines = split_lines(head);
    // A lone CR or LF ends a line for some peers and not for others: what we checked and
    // what they act on could differ.
    for (const std::string& line : request.lines) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            throw ProxyRequestError("Bare CR or LF in the request head.");
        }
    }
    for (std::size_t i = 1; i < request.lines.size(); ++i) {
        const std::string& line = request.lines[i];
        // A folded line continues the header above for some peers and is a header of its own
        // for others.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            throw ProxyRequestError("Folded header line in the request head.");
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[ascii_lower(trim(std::string_view(line).substr(0, colon)))] =
            std::string(trim(std::string_view(line).substr(colon + 1)));
    }
    const std::string& request_line = request.lines.front();
    request.method = ascii_upper(std::string_view(request_line).substr(0, request_line.find(' ')));
    return request;
}

Target parse_target(const RequestHead& request) {
    RequestLine line = split_request_line(request.lines.front());
    if (ascii_upper(line.method) == "CONNECT") {
        Target target = connect_target(line.target);
        check_version(line.version);
        return target;
    }

    UrlParts url = split_absolute_target(line.target);
    check_host(url.host, "Invalid host in the request URI.");
    check_version(line.version);
    Target target;
    target.host = url.host;
    target.port = url.port_text.empty() ? 0 : require_port(url.port_text);
    if (target.port == 0) target.port = url.scheme == "https" ? 443 : 80;
    target.path = url.path.empty() ? "/" : url.path;
    if (!url.query.empty()) target.path += "?" + url.query;
    return target;
}

namespace {

/// True when the browser asks to switch protocols (a WebSocket over plain HTTP): such a
/// connection becomes a tunnel to its server and keeps its Connection header.
bool asks_for_upgrade(const RequestHead& request) {
    auto found = request.headers.find("connection");
    if (found == request.headers.end()) return false;
    std::string_view tokens = found->second;
    while (!tokens.empty()) {
        std::size_t comma = tokens.find(',');
        if (ascii_lower(trim(tokens.substr(0, comma))) == "upgrade") return true;
        if (comma == std::string_view::npos) break;
        tokens.remove_prefix(comma + 1);
    }
    return false;
}

/// The head with the request line replaced, `added` lines after it, and the header lines that
/// start with any of `dropped` (lower-cased, colon included) left out.
std::string rebuild_head(const RequestHead& request, std::string request_line, const std::vector<std::string>& added,
                         std::initializer_list<std::string_view> dropped) {
    std::vector<std::string> lines{std::move(request_line)};
    lines.insert(lines.end(), added.begin(), added.end());
    for (std::size_t i = 1; i < request.lines.size(); ++i) {
        const std::string& header = request.lines[i];
        if (std::none_of(dropped.begin(), dropped.end(),
                         [&](std::string_view prefix) { return starts_with_lower(header, prefix); })) {
            lines.push_back(header);
        }
    }
    return join_lines(lines);
}

}  // namespace

// A plain request is the only one its connection carries: the next may be for another server,
// and only a new head can be routed there and carry our credentials.
std::string rewrite_for_origin_server(const RequestHead& request, const Target& target) {
    RequestLine line = split_request_line(request.lines.front());
    std::string origin_line = line.method + " " + target.path + " " + line.version;
    if (asks_for_upgrade(request)) {
        return rebuild_head(request, origin_line, {}, {"proxy-connection:", "proxy-authorization:"});
    }
    return rebuild_head(request, origin_line, {"Connection: close"},
                        {"proxy-connection:", "proxy-authorization:", "connection:"});
}

std::string rewrite_for_http_upstream(const RequestHead& request, const std::string& token) {
    std::vector<std::string> added;
    if (!token.empty()) added.push_back("Proxy-Authorization: Basic " + token);
    if (asks_for_upgrade(request)) return rebuild_head(request, request.lines.front(), added, {"proxy-authorization:"});
    added.emplace_back("Connection: close");
    return rebuild_head(request, request.lines.front(), added,
                        {"proxy-authorization:", "proxy-connection:", "connection:"});
}

std::string credential_token(const std::string& username, const std::string& password) {
    return platform::base64_encode(username + ":" + password);
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char raw : bytes) {
        auto c = static_cast<unsigned char>(raw);
        if (c < 0x80) {
            out += raw;
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

}  // namespace bexlor::proxy
