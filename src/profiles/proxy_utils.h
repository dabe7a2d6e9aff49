// Proxy lines as users type them (URL, LOGIN:PASSWORD@IP:PORT, IP:PORT:LOGIN:PASSWORD,
// LOGIN:PASSWORD:IP:PORT, IP:PORT), their storage form, and the line shown for editing.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlor::profiles {

/// A line that cannot be read as a proxy; what() is the Russian message for the user.
class ProxyLineError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct ProxyConfig {
    std::string server;  // scheme://host:port, scheme http or socks5, IPv6 hosts in brackets
    std::string username;
    std::string password;
    std::string proxy_type = "HTTP";  // "HTTP" or "SOCKS5", matching the scheme of `server`

    /// The proxy config object of the records: `server`, then `username` and `password`
    /// when not empty.
    nlohmann::ordered_json as_storage() const;

    bool operator==(const ProxyConfig&) const = default;
};

/// The proxy of `raw`, or nullopt for an empty or blank line. `default_type` is the type
/// chosen beside the line; anything but "SOCKS5" (after trimming, any case) means "HTTP".
/// Throws ProxyLineError.
std::optional<ProxyConfig> parse_proxy_line(std::string_view raw, std::string_view default_type = "HTTP");

/// The type a line names by its scheme: "SOCKS5" for socks://, socks5:// and socks5h://,
/// "HTTP" for http://; nullopt for a line without a scheme, and for https://, which the agent
/// cannot speak.
std::optional<std::string> line_proxy_type(std::string_view raw);

/// When `raw` names a type other than `chosen`, the message that says which type to choose.
std::optional<std::string> line_type_conflict(std::string_view raw, std::string_view chosen);

/// The line for editing the proxy config held under `proxy` of `record`; empty when there is none.
std::string proxy_to_line(const nlohmann::ordered_json& record);

}  // namespace bexlor::profiles
