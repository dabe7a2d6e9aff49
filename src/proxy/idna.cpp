/*
 * Converts a host name to ASCII through ICU's UTS #46 processing: pure ASCII returns at once,
 * other bytes are taken as UTF-8 or else converted from ISO-8859-1, and a failure surfaces as
 * ProxyBridgeError.
 */
#include "proxy/idna.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "proxy/proxy_bridge.h"
#include "proxy/request_head.h"

namespace bexlor::proxy {

namespace {

bool is_valid_utf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT itself moves i past the sequence and sets c negative when it is ill-formed.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

}  // namespace

std::string host_to_ascii(const std::string& host) {
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return host;
    }
    const std::string name = is_valid_utf8(host) ? host : latin1_to_utf8(host);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(UIDNA_DEFAULT, &status));
    if (U_FAILURE(status)) throw ProxyBridgeError("International host names are not supported.");
    // First guess at the room: 10 input bytes get 64, 20 get 80; a longer result takes the retry
    // below.
    std::string out(std::max<std::size_t>(name.size() * 4, 64), '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU functions return at once when handed a failing status, so it is cleared first;
        // length already holds the size needed.
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()), out.data(),
                                        static_cast<int32_t>(out.size()), &info, &status);
    }
    // Bad labels are reported in info.errors while status still shows success, so both are
    // checked.
    if (U_FAILURE(status) || info.errors != 0) throw ProxyBridgeError("Target hostname is not a valid domain name.");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace bexlor::proxy
