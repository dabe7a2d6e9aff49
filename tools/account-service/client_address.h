// Client addresses: which listening addresses stay on this machine, and the key under which
// a client's attempts are counted.
#pragma once

#include <string>

namespace bexlor::account_service {

/// `localhost`, 127.0.0.0/8, `::1` and their IPv4-mapped forms.
bool is_loopback_host(const std::string& host);

/// The key of a client address for rate limits: an IPv4 address as it is, an IPv6 address by
/// its /64 network (one subscriber usually holds a whole /64), an IPv4-mapped IPv6 address as
/// the IPv4 address. Anything unparsable is its own key.
std::string client_key(const std::string& address);

}  // namespace bexlor::account_service
