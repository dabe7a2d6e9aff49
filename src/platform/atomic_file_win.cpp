#include "platform/atomic_file_os.h"

#include <windows.h>

#include <string>

namespace bexlor::platform::os {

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
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE handle_;
};

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Virus scanners, indexers and sync tools open files for a moment without letting others
// rename them; such a hold ends on its own, so the move is tried again for about a second.
constexpr int MOVE_ATTEMPTS = 20;
constexpr DWORD MOVE_PAUSE_MS = 50;

bool held_by_another_program(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

std::error_code move_retrying(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
        const DWORD error = ::GetLastError();
        if (!held_by_another_program(error) || attempt >= MOVE_ATTEMPTS) {
            return {static_cast<int>(error), std::system_category()};
        }
        ::Sleep(MOVE_PAUSE_MS);
    }
}

}  // namespace

std::error_code write_and_sync(const std::filesystem::path& path, std::string_view data, bool exclusive,
                               [[maybe_unused]] bool owner_only) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return last_error();
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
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
    return move_retrying(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec = move_retrying(from, to, MOVEFILE_WRITE_THROUGH);
    if (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return ec;
}

}  // namespace bexlor::platform::os
