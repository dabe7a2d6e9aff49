/*
 * Carries out the opening exchange with an upstream proxy, in SOCKS5 or HTTP CONNECT form, on a
 * buffer that the caller fills. The request for the target is built in the constructor; the caller
 * sends greeting(), then calls feed() after each arrival until it returns true, or closed() if the
 * upstream hangs up first. An answer is erased from the buffer only when it is there in full.
 * Refusals are thrown with an UpstreamFault that separates login, target and protocol trouble.
 */
#include "proxy/upstream_handshake.h"

#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "proxy/idna.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

namespace {

constexpr char VERSION = 5;
constexpr unsigned char METHOD_USER_PASSWORD = 2;
constexpr unsigned char METHOD_NONE_ACCEPTABLE = 255;

// The type byte tells the proxy how to read the rest: 1 for four IPv4 bytes, 4 for sixteen IPv6
// bytes, 3 for a length byte and a name. Literals are tried first, so that an address is not sent
// as a name.
std::string encode_address(const std::string& host) {
    if (auto v4 = platform::parse_ipv4_literal(host)) {
        return std::string("\x01", 1) + std::string(v4->begin(), v4->end());
    }
    if (auto v6 = platform::parse_ipv6_literal(host)) {
        return std::string("\x04", 1) + std::string(v6->begin(), v6->end());
    }
    std::string name = host_to_ascii(host);
    if (name.size() > 255) throw ProxyBridgeError("Target hostname is too long.");
    return std::string("\x03", 1) + static_cast<char>(name.size()) + name;
}

// Step names the answer awaited next. The login is taken from `upstream_` only after the proxy has
// chosen a method, so the referenced UpstreamProxy must outlive the handshake.
class Socks5Handshake : public UpstreamHandshake {
public:
    Socks5Handshake(const UpstreamProxy& upstream, const std::string& host, int port) : upstream_(upstream) {
        request_ = {VERSION, '\x01', '\x00'};
        // A name that is too long throws here, before the caller has a handshake to start.
        request_ += encode_address(host);
        request_ += static_cast<char>((port >> 8) & 0xff);
        request_ += static_cast<char>(port & 0xff);
    }

    std::string greeting() override {
        return upstream_.username.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    }

    // Bytes may come in any split. A step that lacks some returns false and leaves the buffer as
    // it is, so the next call sees the same bytes with more behind them; the loop takes several
    // answers that came together in one call.
    bool feed(std::string& received, std::string& reply) override {
        for (;;) {
            if (step_ == Step::Method) {
                if (received.size() < 2) return false;
                const auto method = static_cast<unsigned char>(received[1]);
                if (received[0] != VERSION) throw ProxyBridgeError("Not a SOCKS5 answer.", UpstreamFault::Protocol);
                if (method == METHOD_NONE_ACCEPTABLE) {
                    // A SOCKS5 answer that accepts none of our methods is about the login.
                    throw ProxyBridgeError("SOCKS5 proxy rejected authentication methods.", UpstreamFault::Login);
                }
                received.erase(0, 2);
                if (method == METHOD_USER_PASSWORD) {
                    // Checked only when the proxy asks for the login: an overlong password does
                    // not matter to one that picks method 0.
                    if (upstream_.username.size() > 255 || upstream_.password.size() > 255) {
                        throw ProxyBridgeError("SOCKS5 login or password is too long.");
                    }
                    reply += '\x01';
                    reply += static_cast<char>(upstream_.username.size());
                    reply += upstream_.username;
                    reply += static_cast<char>(upstream_.password.size());
                    reply += upstream_.password;
                    step_ = Step::Login;
                } else {
                    reply += request_;
                    step_ = Step::Reply;
                }
            } else if (step_ == Step::Login) {
                if (received.size() < 2) return false;
                if (received[0] != 1 || received[1] != 0) {
                    throw ProxyBridgeError("SOCKS5 login or password is incorrect.", UpstreamFault::Login);
                }
                received.erase(0, 2);
                reply += request_;
                step_ = Step::Reply;
            } else {
                if (received.size() < 4) return false;
                if (received[0] != VERSION) throw ProxyBridgeError("Invalid SOCKS5 response.", UpstreamFault::Protocol);
                if (received[1] != 0) {
                    throw ProxyBridgeError("SOCKS5 connect failed with code " +
                                               std::to_string(static_cast<unsigned char>(received[1])) + ".",
                                           UpstreamFault::Target);
                }
                // The bound address and the port after it belong to the reply, nothing beyond them.
                std::size_t length;
                // Lengths count from the start of the reply, whose first four bytes are version,
                // code, a reserved byte and the address type. IPv4 makes 4 + 4 + 2 = 10 bytes; a
                // name of 11 letters makes 5 + 11 + 2 = 18.
                switch (received[3]) {
                    case 1: length = 4 + 4 + 2; break;
                    case 4: length = 4 + 16 + 2; break;
                    case 3:
                        // The length byte itself may not have arrived yet.
                        if (received.size() < 5) return false;
                        length = 5 + static_cast<unsigned char>(received[4]) + 2u;
                        break;
                    default: throw ProxyBridgeError("Invalid SOCKS5 response.", UpstreamFault::Protocol);
                }
                // Erasing part of a reply would make the next call read its remainder as a new
                // one.
                if (received.size() < length) return false;
                received.erase(0, length);
                return true;
            }
        }
    }

    [[noreturn]] void closed(const std::string&) override {
        // A SOCKS5 proxy answers every step; one that hangs up speaks something else.
        throw ProxyBridgeError("Unexpected connection close.", UpstreamFault::Protocol);
    }

private:
    enum class Step { Method, Login, Reply };
    const UpstreamProxy& upstream_;
    std::string request_;
    Step step_ = Step::Method;
};

// Runs of white space count as one separator, so no field is empty. The fields are views into the
// caller's text and must not outlive it.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> fields;
    constexpr std::string_view SPACE = " \t\r\n\v\f";
    for (;;) {
        std::size_t begin = text.find_first_not_of(SPACE);
        if (begin == std::string_view::npos) return fields;
        text.remove_prefix(begin);
        std::size_t end = text.find_first_of(SPACE);
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return fields;
        text.remove_prefix(end);
    }
}

class HttpConnectHandshake : public UpstreamHandshake {
public:
    HttpConnectHandshake(const UpstreamProxy& upstream, const std::string& host, int port) {
        // Brackets keep the colons of an IPv6 address apart from the one before the port: ::1 and
        // 443 give [::1]:443.
        std::string authority = platform::parse_ipv6_literal(host) ? "[" + host + "]" : host;
        authority += ":" + std::to_string(port);
        request_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!upstream.username.empty()) {
            request_ += "Proxy-Authorization: Basic " + credential_token(upstream.username, upstream.password) + "\r\n";
        }
        request_ += "Proxy-Connection: Keep-Alive\r\n\r\n";
    }

    // Moves the request out, so it can be asked for only once.
    std::string greeting() override { return std::move(request_); }

    bool feed(std::string& received, std::string& /*reply*/) override {
        const std::size_t end = find_head_end_within_limit(received, searched_);
        if (end == std::string::npos) {
            // The four bytes that end a head may be split between two arrivals, so the last three
            // are searched again: after 100 bytes without an end, the next search starts at 97.
            searched_ = received.size() >= 3 ? received.size() - 3 : 0;
            return false;
        }
        check_status(received.substr(0, end));
        received.erase(0, end);
        return true;
    }

    [[noreturn]] void closed(const std::string& received) override {
        // A head cut short may still hold a refusal, which says more than the bare close. A status
        // of 200 passes this check and ends in the error below.
        if (!received.empty()) check_status(received);
        throw ProxyBridgeError("Unexpected connection close.", UpstreamFault::Protocol);
    }

private:
    static void check_status(const std::string& head) {
        // Without a line end the whole text is taken, as closed() may pass an unfinished line.
        std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
        auto fields = split_white_space(status_line);
        if (fields.size() < 2 || fields[1] != "200") {
            // "HTTP/1.1 407 ..." is a login fault and "HTTP/1.1 502 ..." a target fault; a line
            // that does not begin with HTTP/ is a protocol fault.
            const bool http = fields.size() >= 2 && fields[0].starts_with("HTTP/");
            const bool login = http && (fields[1] == "407" || fields[1] == "401");
            throw ProxyBridgeError("HTTP proxy CONNECT failed: " + latin1_to_utf8(status_line),
                                   !http ? UpstreamFault::Protocol : login ? UpstreamFault::Login : UpstreamFault::Target);
        }
    }

    std::string request_;
    std::size_t searched_ = 0;
};

}  // namespace

std::unique_ptr<UpstreamHandshake> socks5_handshake(const UpstreamProxy& upstream, const std::string& target_host,
                                                    int target_port) {
    return std::make_unique<Socks5Handshake>(upstream, target_host, target_port);
}

std::unique_ptr<UpstreamHandshake> http_connect_handshake(const UpstreamProxy& upstream,
                                                          const std::string& target_host, int target_port) {
    return std::make_unique<HttpConnectHandshake>(upstream, target_host, target_port);
}

}  // namespace bexlor::proxy
