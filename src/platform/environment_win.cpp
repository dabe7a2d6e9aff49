/*
 * Looks up environment variables and the desktop folder through the wide Windows API. Both public
 * variable readers share wide_variable: one converts its result to UTF-8, the other builds a path
 * straight from the wide text, with no conversion in between.
 */
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>

#include "platform/environment.h"
#include "platform/win_text.h"

namespace bexlor::platform {

namespace {

// The shell allocates the folder path with the COM task allocator, so CoTaskMemFree must release
// it.
struct CoTaskMemFreeDeleter {
    void operator()(void* memory) const { ::CoTaskMemFree(memory); }
};

std::optional<std::wstring> wide_variable(std::string_view name) {
    const std::wstring wide_name = win::to_wide(name);
    // A variable set to the empty text also returns 0; only the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    // The first call's length counts the terminating zero, the second's does not: for "abc" they
    // are 4 and 3, and the resize drops the spare character.
    std::wstring value(length, L'\0');
    length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
    value.resize(length);
    return value;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
    auto value = wide_variable(name);
    if (!value) return std::nullopt;
    return win::to_utf8(*value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
    auto value = wide_variable(name);
    if (!value || value->empty()) return std::nullopt;
    return std::filesystem::path(*value);
}

std::filesystem::path desktop_folder() {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &raw);
    const std::unique_ptr<wchar_t, CoTaskMemFreeDeleter> found(raw);  // freed even on failure
    if (FAILED(hr)) throw KnownFolderError("SHGetKnownFolderPath(Desktop)", hr);
    return std::filesystem::path(found.get());
}

}  // namespace bexlor::platform
