/*
 * Reads a typed proxy line into a host, port and credentials, and writes stored proxies back as a
 * line. `parse_proxy_line` trims the text, picks one of three parsers by looking for `://`, then
 * `@`, and builds the config from the resulting `LineParts`. The parsers share
 * `validate_host_port`, which strips brackets from the host; `format_host` puts them back on
 * output. Failures travel as `ProxyLineError` with a message constant. `split_url` serves both
 * directions: it takes typed URLs apart and also the stored `server` value.
 */
#include "profiles/proxy_utils.h"

#include "profiles/text_utils.h"

#include <array>
#include <vector>

namespace bexlor::profiles {

namespace {

constexpr const char* UNSUPPORTED_SCHEME = "Поддерживаются http://, https:// и socks5://.";
constexpr const char* BAD_URL = "Неверный формат прокси URL.";
constexpr const char* BAD_URL_PORT = "Порт прокси должен быть числом от 1 до 65535.";
constexpr const char* NO_CREDENTIALS = "Перед @ должны быть login:password.";
constexpr const char* NO_ENDPOINT = "После @ должны быть IP:PORT.";
constexpr const char* AMBIGUOUS_FIELDS = "Не удалось определить формат. Используйте IP:PORT:LOGIN:PASSWORD.";
constexpr const char* NO_HOST = "Не указан IP или хост прокси.";
constexpr const char* PORT_NOT_NUMBER = "Порт прокси должен быть числом.";
constexpr const char* PORT_OUT_OF_RANGE = "Порт прокси должен быть от 1 до 65535.";
constexpr const char* UNKNOWN_SHAPE =
    "Поддерживаемые форматы:\n"
    "socks5://login:password@IP:PORT\n"
    "http://login:password@IP:PORT\n"
    "IP:PORT:LOGIN:PASSWORD\n"
    "LOGIN:PASSWORD@IP:PORT";

constexpr std::array<std::string_view, 5> URL_SCHEMES = {"http", "https", "socks", "socks5", "socks5h"};

struct Endpoint {
    std::string host;  // without brackets
    int port = 0;
};

/// The parts of `scheme://[user[:password]@]host[:port][/...]`, split the way URL libraries
/// split an authority: credentials end at the last `@`, so `@` may appear in a password.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string host;  // lower case, without brackets
    std::string port;  // as written
};

// Returns nullopt for text without `://`, an unclosed `[`, anything but a colon after `]`, or a
// bracket elsewhere in the host part. A missing host or port is not an error here: the field stays
// empty and the callers test for it.
std::optional<UrlParts> split_url(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    UrlParts parts;
    parts.scheme = ascii_lower(url.substr(0, separator));
    std::string_view authority = url.substr(separator + 3);
    // Cuts the path, query or fragment before credentials are sought, so an `@` in a path is not
    // taken for their end. Without such a character `find_first_of` gives npos and `substr` keeps
    // everything.
    authority = authority.substr(0, authority.find_first_of("/?#"));

    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        // The first colon ends the name, so `u:a:b` gives user `u` and password `a:b`. Without a
        // colon the whole text is the name and the password stays unset.
        parts.username = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) parts.password = std::string(userinfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = ascii_lower(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) parts.port = std::string(rest.substr(1));
    } else {
        if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        // Splitting at the first colon means an IPv6 host needs brackets: `2001:db8::1:80` gives
        // host `2001` and port `db8::1:80`, which `parse_url_form` rejects as not numeric.
        const std::size_t colon = authority.find(':');
        parts.host = ascii_lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
    }
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// `%XX` escapes decoded; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs both digits inside the text; otherwise the `%` is copied as it stands,
        // as in a trailing `%4`. For `%40` the result is 4 * 16 + 0 = 64, the character `@`.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return valid_utf8(bytes);
}

// Removes any run of either bracket from both ends, so `[::1]` and `::1` lead to the same stored
// host.
std::string_view strip_brackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return host;
}

// Accepts surrounding whitespace and a sign. The sign is taken off before the digit test, so `-5`
// is reported as out of range and not as something other than a number.
int parse_port(std::string_view text) {
    std::string_view digits = trim_whitespace(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!all_ascii_digits(digits)) throw ProxyLineError(PORT_NOT_NUMBER);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are already gone, so `0008080` passes as 8080. The limit of five digits keeps
    // the sum below at 99999 or less, which cannot overflow an int.
    if (negative || digits.size() > 5) throw ProxyLineError(PORT_OUT_OF_RANGE);
    int port = 0;
    for (char c : digits) port = port * 10 + (c - '0');
    if (port < 1 || port > 65535) throw ProxyLineError(PORT_OUT_OF_RANGE);
    return port;
}

// The host is checked before the port, so a line lacking both reports the missing host.
Endpoint validate_host_port(std::string_view host_text, std::string_view port_text) {
    std::string_view host = strip_brackets(trim_whitespace(host_text));
    if (host.empty()) throw ProxyLineError(NO_HOST);
    return Endpoint{std::string(host), parse_port(port_text)};
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the one before the port: `::1` becomes `[::1]`.
std::string format_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
    return std::string(host);
}

struct LineParts {
    Endpoint endpoint;
    std::string username;
    std::string password;
};

// Checks the scheme first, so an unknown one gets its own message even when the rest of the line
// is malformed too. The scheme is only checked here and is not part of the result.
LineParts parse_url_form(std::string_view line) {
    const std::string scheme = ascii_lower(line.substr(0, line.find("://")));
    bool supported = false;
    for (std::string_view candidate : URL_SCHEMES) supported = supported || candidate == scheme;
    if (!supported) throw ProxyLineError(UNSUPPORTED_SCHEME);

    const std::optional<UrlParts> url = split_url(line);
    if (!url || url->host.empty() || url->port.empty()) throw ProxyLineError(BAD_URL);
    // The port is tested here, ahead of `validate_host_port`, so URLs get the URL messages. Signs,
    // which `parse_port` would take off, are refused.
    if (!all_ascii_digits(url->port)) throw ProxyLineError(BAD_URL_PORT);
    const std::size_t first_digit = url->port.find_first_not_of('0');
    if (first_digit == std::string::npos) throw ProxyLineError(BAD_URL);  // port 0
    // Counting digits from the first nonzero one comes before `std::stoi`, which would throw its
    // own out_of_range on a very long number. With at most five digits the conversion cannot fail:
    // `70000` reaches the comparison and is rejected there.
    if (url->port.size() - first_digit > 5 || std::stoi(url->port.substr(first_digit)) > 65535) {
        throw ProxyLineError(BAD_URL_PORT);
    }
    // Only this form decodes `%XX`; the other two take login and password literally, so a `%`
    // there needs no escaping.
    return LineParts{validate_host_port(url->host, url->port), percent_decode(url->username.value_or("")),
                     percent_decode(url->password.value_or(""))};
}

// Requires an `@` in the line, which `parse_proxy_line` has checked. Splitting at the last `@`,
// then at the first colon before it, lets a password hold both characters: `u:p@s:1@h:80` gives
// `u`, `p@s:1`, `h` and 80. The endpoint is split at its last colon, so `[::1]:80` keeps its host
// whole.
LineParts parse_credentials_form(std::string_view line) {
    const std::size_t at = line.rfind('@');
    std::string_view credentials = line.substr(0, at);
    std::string_view endpoint = line.substr(at + 1);
    const std::size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) throw ProxyLineError(NO_CREDENTIALS);
    const std::size_t port_colon = endpoint.rfind(':');
    if (port_colon == std::string_view::npos) throw ProxyLineError(NO_ENDPOINT);
    return LineParts{validate_host_port(endpoint.substr(0, port_colon), endpoint.substr(port_colon + 1)),
                     std::string(credentials.substr(0, colon)), std::string(credentials.substr(colon + 1))};
}

// Splits at every colon and keeps empty fields, so neither login nor password can contain a colon
// in this form. Two fields are an endpoint without credentials, four are an endpoint with them in
// either order, and other counts are refused.
LineParts parse_colon_form(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() == 2) return LineParts{validate_host_port(fields[0], fields[1]), {}, {}};
    if (fields.size() != 4) throw ProxyLineError(UNKNOWN_SHAPE);
    if (all_ascii_digits(fields[1])) {
        return LineParts{validate_host_port(fields[0], fields[1]), std::string(fields[2]), std::string(fields[3])};
    }
    if (all_ascii_digits(fields[3])) {
        return LineParts{validate_host_port(fields[2], fields[3]), std::string(fields[0]), std::string(fields[1])};
    }
    throw ProxyLineError(AMBIGUOUS_FIELDS);
}

}  // namespace

nlohmann::ordered_json ProxyConfig::as_storage() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["server"] = server;
    if (!username.empty()) out["username"] = username;
    if (!password.empty()) out["password"] = password;
    return out;
}

std::optional<ProxyConfig> parse_proxy_line(std::string_view raw, std::string_view default_type) {
    const std::string_view line = trim_whitespace(raw);
    if (line.empty()) return std::nullopt;
    const bool socks = ascii_upper(trim_whitespace(default_type)) == "SOCKS5";

    LineParts parts;
    // `://` is tested before `@` because a URL with credentials contains both.
    if (line.find("://") != std::string_view::npos) {
        parts = parse_url_form(line);
    } else if (line.find('@') != std::string_view::npos) {
        parts = parse_credentials_form(line);
    } else {
        parts = parse_colon_form(line);
    }

    ProxyConfig config;
    config.server = std::string(socks ? "socks5" : "http") + "://" + format_host(parts.endpoint.host) + ":" +
                    std::to_string(parts.endpoint.port);
    config.username = std::move(parts.username);
    config.password = std::move(parts.password);
    config.proxy_type = socks ? "SOCKS5" : "HTTP";
    return config;
}

std::optional<std::string> line_proxy_type(std::string_view raw) {
    const std::string_view line = trim_whitespace(raw);
    const auto separator = line.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = ascii_lower(line.substr(0, separator));
    if (scheme == "http") return "HTTP";
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return "SOCKS5";
    return std::nullopt;
}

std::optional<std::string> line_type_conflict(std::string_view raw, std::string_view chosen) {
    const std::optional<std::string> named = line_proxy_type(raw);
    if (!named || *named == ascii_upper(trim_whitespace(chosen))) return std::nullopt;
    const std::string_view line = trim_whitespace(raw);
    const std::string scheme = ascii_lower(line.substr(0, line.find("://")));
    return "Строка прокси начинается с " + scheme + "://, а выбран тип " + ascii_upper(trim_whitespace(chosen)) +
           ". Выберите " + *named + ".";
}

// Gives an empty string, without throwing, when the record has no proxy object or its `server`
// lacks a scheme, host or port. Members that are not strings count as absent.
std::string proxy_to_line(const nlohmann::ordered_json& record) {
    if (!record.is_object()) return {};
    const auto proxy = record.find("proxy");
    if (proxy == record.end() || !proxy->is_object()) return {};
    const auto text_member = [&](const char* name) {
        const auto it = proxy->find(name);
        return it != proxy->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string server = text_member("server");
    if (server.empty()) return {};
    const std::optional<UrlParts> url = split_url(server);
    if (!url || url->host.empty() || url->port.empty()) return {};

    const std::string username = text_member("username");
    const std::string password = text_member("password");
    std::string credentials;
    // A password is written only together with a username; a username alone gives
    // `user@host:port`.
    if (!username.empty()) {
        credentials = username;
        if (!password.empty()) credentials += ":" + password;
        credentials += "@";
    }
    return url->scheme + "://" + credentials + format_host(url->host) + ":" + url->port;
}

}  // namespace bexlor::profiles
