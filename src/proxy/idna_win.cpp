// International host names through Windows' own IDNA conversion (no ICU on Windows builds).
#include <windows.h>

#include <algorithm>

#include "platform/win_text.h"
#include "proxy/idna.h"
#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

namespace {

bool is_valid_utf8(const std::string& text) {
    // Without an output buffer the call only counts wide characters, and the flag makes ill-formed
    // input yield 0. Empty text would yield 0 too, hence the separate test.
    return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                 static_cast<int>(text.size()), nullptr, 0) > 0;
}

}  // namespace

std::string host_to_ascii(const std::string& host) {
    // An empty host also leaves here, so the conversion below always has input.
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return host;
    }
    const std::wstring name = platform::win::to_wide(is_valid_utf8(host) ? host : latin1_to_utf8(host));
    // This first call only asks for the size. Passing the input length explicitly keeps a
    // terminator out of the count, so out holds just the name.
    int length = ::IdnToAscii(0, name.c_str(), static_cast<int>(name.size()), nullptr, 0);
    if (length <= 0) throw ProxyBridgeError("Target hostname is not a valid domain name.");
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    length = ::IdnToAscii(0, name.c_str(), static_cast<int>(name.size()), out.data(), length);
    if (length <= 0) throw ProxyBridgeError("Target hostname is not a valid domain name.");
    out.resize(static_cast<std::size_t>(length));
    return platform::win::to_utf8(out);
}

}  // namespace bexlor::proxy
