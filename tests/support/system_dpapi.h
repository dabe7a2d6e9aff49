// DPAPI called directly, for Windows tests that check what the program stores against the
// system itself rather than through the program's own wrapper.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <wincrypt.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlor::test::dpapi {

// The blob only points at the caller's bytes, which must outlive it. The const_cast is there
// because DATA_BLOB has no const form; both callers pass it as input.
inline DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

inline std::string protect(std::string_view plain, std::string_view entropy) {
    DATA_BLOB input = blob_of(plain);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB output{};
    // Forbidding UI makes the call fail instead of waiting for a prompt.
    if (!::CryptProtectData(&input, L"test", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        throw std::runtime_error("CryptProtectData failed");
    }
    // The system allocates the output, so it is copied by length, zero bytes included, before
    // being freed.
    std::string sealed(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::LocalFree(output.pbData);
    return sealed;
}

// Returns nothing when the system refuses, for example because the entropy differs from the one
// used to protect.
inline std::optional<std::string> unprotect(std::string_view sealed, std::string_view entropy) {
    DATA_BLOB input = blob_of(sealed);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::LocalFree(output.pbData);
    return plain;
}

}  // namespace bexlor::test::dpapi

#endif
