/*
 * Encodes and decodes Base64 with the Windows crypto API, calling it twice each way: once without
 * a buffer to learn the size, then to fill it. Encoding throws on failure, while decoding returns
 * nullopt, also for text that well_formed_base64 rejects.
 */
#include <windows.h>
#include <wincrypt.h>

#include <stdexcept>

#include "platform/base64.h"

namespace bexlor::platform {

std::string base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    // Without NOCRLF the output has line breaks, which well_formed_base64 would refuse on the way
    // back.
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

std::optional<std::string> base64_decode(std::string_view text) {
    if (!well_formed_base64(text)) return std::nullopt;
    // Empty text is well formed, so it yields an empty string rather than nullopt.
    if (text.empty()) return std::string();
    DWORD length = 0;
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &length,
                                nullptr, nullptr)) {
        return std::nullopt;
    }
    std::string decoded(length, '\0');
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(decoded.data()), &length, nullptr, nullptr)) {
        return std::nullopt;
    }
    // The second call sets length to the bytes actually written.
    decoded.resize(length);
    return decoded;
}

}  // namespace bexlor::platform
