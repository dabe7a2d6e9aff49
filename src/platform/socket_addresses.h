// Resolved addresses as the socket layer keeps them; shared by the POSIX and Winsock variants,
// which both name the system's list `addrinfo`. Include it after the system's socket headers.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace bexlor::platform {

/// What getaddrinfo() is asked for: TCP over any address family.
template <class AddressInfo>
AddressInfo stream_hints() {
    AddressInfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

/// Copies a resolver's list; throws SocketError when it holds no usable address.
template <class AddressInfo>
std::vector<SocketAddress> copy_addresses(const AddressInfo* list, const std::string& host) {
    std::vector<SocketAddress> addresses;
    for (const AddressInfo* address = list; address != nullptr; address = address->ai_next) {
        if (address->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
        SocketAddress& copy = addresses.emplace_back();
        std::memcpy(copy.bytes.data(), address->ai_addr, address->ai_addrlen);
        copy.length = static_cast<int>(address->ai_addrlen);
    }
    if (addresses.empty()) throw SocketError("cannot resolve " + host + ": no address");
    return addresses;
}

/// Tries each address in turn; the error of the last names host and port.
template <class ConnectOne>
Socket connect_first(const std::string& host, int port, const std::vector<SocketAddress>& addresses,
                     ConnectOne connect_one) {
    std::optional<SocketError> last;
    for (const SocketAddress& address : addresses) {
        try {
            return connect_one(address);
        } catch (const SocketError& error) {
            last = error;
        }
    }
    throw SocketError("cannot connect to " + host + ":" + std::to_string(port) + ": " + last->what(), last->cause());
}

}  // namespace bexlor::platform
