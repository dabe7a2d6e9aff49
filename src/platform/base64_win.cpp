#include <windows.h>
#include <wincrypt.h>

#include <stdexcept>

#include "platform/base64.h"

namespace bexlor::platform {

std::string base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &length)) {
        throw std::runtime_error("CryptBinaryToStringA failed");
    }
    std::string encoded(length, '\0');
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, encoded.data(), &length)) {
        throw std::runtime_error("CryptBinaryToStringA failed");
    }
    encoded.resize(length);  // the second call reports the length without the terminator
    return encoded;
}

}  // namespace bexlor::platform
