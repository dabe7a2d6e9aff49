/*
 * Both functions parse the text with inet_pton and decide on the address bytes; an IPv6 result is
 * tested for the IPv4-mapped form first, because its last four bytes then follow the IPv4 rules.
 */
#include "client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace bexlor::account_service {

namespace {

using Ipv6 = std::array<std::uint8_t, 16>;

constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(const Ipv6& bytes) {
    return std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), bytes.begin());
}

std::string ipv4_text(const std::uint8_t* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, text, sizeof(text));
    return text;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return v4[0] == 127;
    Ipv6 v6{};
    if (::inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return false;
    if (is_v4_mapped(v6)) return v6[12] == 127;
    return std::all_of(v6.begin(), v6.end() - 1, [](std::uint8_t b) { return b == 0; }) && v6[15] == 1;
}

std::string client_key(const std::string& address) {
    Ipv6 v6{};
    // Plain IPv4 text is no valid AF_INET6 input, so it returns here unchanged, just as unparsable
    // text does.
    if (::inet_pton(AF_INET6, address.c_str(), v6.data()) != 1) return address;
    if (is_v4_mapped(v6)) return ipv4_text(v6.data() + 12);
    // Bytes 8 to 15 are cleared, so two hosts that differ only in them get the same key.
    std::fill(v6.begin() + 8, v6.end(), std::uint8_t{0});
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, v6.data(), text, sizeof(text));
    return std::string(text) + "/64";
}

}  // namespace bexlor::account_service
