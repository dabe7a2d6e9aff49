/*
 * Writes and renames files through Win32 calls for the atomic replace. write_and_sync creates the
 * file, with an access list from owner_only_descriptor when asked, and reports success only once
 * the data is written, flushed if durable, and the handle closed. replace and rename_no_replace
 * both go through move_retrying, which waits out short holds; their flags decide whether a taken
 * name is overwritten or refused.
 */
#include "platform/atomic_file_os.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/win_text.h"

namespace bexlor::platform::os {

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Memory the security functions allocate.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// Full access for the current user and nobody else; "P" keeps the folder's entries out.
LocalMemory owner_only_descriptor() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return nullptr;
    const win::UniqueHandle token(raw_token);
    // The first call passes no buffer and only reports the size needed, since the SID stored with
    // TOKEN_USER varies in length.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return nullptr;
    LPWSTR raw_sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &raw_sid)) return nullptr;
    const LocalMemory sid_text(raw_sid);
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(raw_sid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return LocalMemory(descriptor);
}

// Virus scanners, indexers and sync tools open files for a moment without letting others
// rename them; such a hold ends on its own, so the move is tried again for about a second.
constexpr int MOVE_ATTEMPTS = 20;
constexpr DWORD MOVE_PAUSE_MS = 50;

// Access denied can also be lasting, as for a read-only target; the attempts then run out and the
// caller gets the error late.
bool held_by_another_program(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// 20 attempts have 19 pauses of 50 ms between them, so a file held throughout fails after about
// 950 ms; other errors return at once.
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
                               bool owner_only, bool durable) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // Declared outside the branch because attributes only borrows the pointer: the descriptor must
    // outlive the CreateFileW call.
    LocalMemory descriptor;
    DWORD disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
    if (owner_only) {
        descriptor = owner_only_descriptor();
        if (!descriptor) return last_error();
        attributes.lpSecurityDescriptor = descriptor.get();
        // An existing file keeps its access list; a leftover must not pass on a wider one.
        if (!exclusive) {
            ::DeleteFileW(path.c_str());
            disposition = CREATE_NEW;
        }
    }
    // Share mode 0 keeps other programs from opening the file until it is closed.
    win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only ? &attributes : nullptr,
                                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), next, chunk, &written, nullptr)) return last_error();
        next += written;
        left -= written;
    }
    if (durable && !::FlushFileBuffers(file.get())) return last_error();
    if (!file.close()) return last_error();
    return {};
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to, bool durable) {
    return move_retrying(from, to, MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0));
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move itself fails on a taken name, so no gap opens
    // between a check and the rename.
    std::error_code ec = move_retrying(from, to, MOVEFILE_WRITE_THROUGH);
    if (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return ec;
}

}  // namespace bexlor::platform::os
