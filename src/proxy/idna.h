// International host names in their ASCII-compatible form.
#pragma once

#include <string>

namespace bexlor::proxy {

/// An ASCII name unchanged; otherwise each label in its ASCII-compatible (punycode) form.
/// Host bytes that are not valid UTF-8 are read as ISO-8859-1, as the head was.
/// Throws ProxyBridgeError when the name cannot be converted.
std::string host_to_ascii(const std::string& host);

}  // namespace bexlor::proxy
