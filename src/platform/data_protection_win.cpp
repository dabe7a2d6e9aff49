// Windows data protection (DPAPI) under the current user, never prompting.
#include <windows.h>
#include <wincrypt.h>

#include <climits>
#include <memory>
#include <string>

#include "platform/data_protection.h"

namespace bexlor::platform {

namespace {

// CryptProtectData stores this text with the sealed data. Unsealing passes null in its place, so
// it is neither read back nor compared.
constexpr const wchar_t* DESCRIPTION = L"Bexlor";

// DPAPI allocates its output with LocalAlloc, so LocalFree has to release it, not delete.
struct LocalFreeDeleter {
    void operator()(BYTE* data) const { ::LocalFree(data); }
};
using LocalBuffer = std::unique_ptr<BYTE, LocalFreeDeleter>;

// The blob borrows the bytes, which must outlive it. The const_cast is there because pbData is
// non-const, though DPAPI just reads its inputs.
DATA_BLOB as_blob(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(ULONG_MAX)) throw DataProtectionError("The data is too large to seal.");
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

}  // namespace

bool sealing_available() { return true; }

// Unsealing needs the same entropy again; empty entropy is passed as null on both sides.
std::string seal_for_user(std::string_view plain, std::string_view entropy) {
    DATA_BLOB input = as_blob(plain);
    DATA_BLOB extra = as_blob(entropy);
    DATA_BLOB output{};
    if (!::CryptProtectData(&input, DESCRIPTION, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        throw DataProtectionError("CryptProtectData failed (Windows error " + std::to_string(::GetLastError()) + ")");
    }
    LocalBuffer owned(output.pbData);
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

std::optional<std::string> unseal_for_user(std::string_view blob, std::string_view entropy) {
    // Tested here because as_blob would throw for this size, while an unusable blob should give
    // nullopt.
    if (blob.size() > static_cast<std::size_t>(ULONG_MAX)) return std::nullopt;
    DATA_BLOB input = as_blob(blob);
    DATA_BLOB extra = as_blob(entropy);
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return std::nullopt;
    }
    LocalBuffer owned(output.pbData);
    // Copied out before the system's buffer is zeroed and then freed by `owned`; wiping the
    // returned copy is up to the caller.
    std::string plain(reinterpret_cast<const char*>(output.pbData), output.cbData);
    ::SecureZeroMemory(output.pbData, output.cbData);
    return plain;
}

}  // namespace bexlor::platform
