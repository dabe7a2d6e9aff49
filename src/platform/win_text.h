// UTF-8 <-> UTF-16 at the Win32 boundary, and small Win32 handle helpers.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace bexlor::platform::win {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

/// The system's text for a Win32 error code, in UTF-8, without the trailing line break.
std::string error_text(DWORD error);

/// One command line from an argument vector, quoted so that CommandLineToArgvW and the C
/// runtime give back exactly these arguments.
std::wstring quote_command_line(const std::vector<std::wstring>& arguments);

/// An owned kernel handle; closes on destruction. Null and INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    /// Closes now; false when the system reports a failure (a delayed write error shows up here).
    bool close() noexcept {
        const bool had = valid();
        return !had || ::CloseHandle(release()) != 0;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace bexlor::platform::win

#endif
