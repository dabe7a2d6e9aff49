/*
 * Implements the write and rename steps with Win32 calls. write_and_sync flushes and closes the
 * file before it returns, and replace then moves it over the target. Errors carry GetLastError
 * codes in the system category, so they still compare with std::errc conditions.
 */
#include "profiles/atomic_file_os.h"

#include <windows.h>

#include <string>

namespace bexlor::profiles::os {

namespace {

class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool close() {
        const bool ok = ::CloseHandle(handle_) != 0;
        // Marks the handle as gone so that the destructor does not close it twice.
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE handle_;
};

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

}  // namespace

std::error_code write_and_sync(const std::filesystem::path& path, std::string_view data, bool exclusive) {
    // Share mode 0 keeps other programs from opening the file while it is written. It also means
    // the handle must be closed before replace can move the file.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return last_error();
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so large data go in pieces of at most 1 GiB: 2.5 GiB is
        // written as 1, 1 and 0.5.
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), next, chunk, &written, nullptr)) return last_error();
        next += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file.get())) return last_error();
    if (!file.close()) return last_error();
    return {};
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return {};
}

}  // namespace bexlor::profiles::os
