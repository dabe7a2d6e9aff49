// The Windows side of the test helpers. The program reads its environment through Win32, so
// ScopedEnv changes the process environment itself, not only the C runtime's copy.
#include "test_support.h"

#include "platform/socket.h"
#include "platform/win_text.h"
#include "wait_until.h"

#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bexlor::test {

namespace fs = std::filesystem;
using platform::win::to_utf8;
using platform::win::to_wide;

int free_loopback_port() {
    // The listening socket is a temporary that ends with this statement, so the caller gets only
    // the number, not a reservation.
    return platform::Socket::listen_loopback(1).local_port();
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    return wait_until(
        [port] {
            // A failed connect arrives as SocketError and becomes false, so wait_until asks again.
            // Each try may take 200 ms, so the whole wait can overrun the timeout by about that
            // much.
            try {
                platform::Socket::connect("127.0.0.1", port, std::chrono::milliseconds(200));
                return true;
            } catch (const platform::SocketError&) {
                return false;
            }
        },
        timeout);
}

namespace {

std::optional<std::wstring> environment(const std::wstring& name) {
    // A variable set to the empty text also returns 0; only the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    // Without a buffer the call returns the size needed, including the terminating null.
    DWORD length = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::wstring value(length, L'\0');
    // On success the second call returns the length without the null, so the resize trims it: for
    // "abc" the calls give 4, then 3.
    value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), length));
    return value;
}

}  // namespace

fs::path find_program(std::string_view name) {
    std::wistringstream dirs(environment(L"PATH").value_or(L""));
    std::wistringstream extensions(environment(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD"));
    // The empty suffix comes first, so a name given with its extension matches as it stands.
    std::vector<std::wstring> suffixes{L""};
    for (std::wstring extension; std::getline(extensions, extension, L';');) suffixes.push_back(extension);
    for (std::wstring dir; std::getline(dirs, dir, L';');) {
        if (dir.empty()) continue;
        for (const std::wstring& suffix : suffixes) {
            const fs::path candidate = fs::path(dir) / (to_wide(name) + suffix);
            // With an error code, an unreadable folder counts as no match instead of throwing.
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return {};
}

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function; the one in Windows does not.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

BlockedPath::BlockedPath(fs::path path) : path_(std::move(path)) {
    // OPEN_EXISTING below needs a file to open.
    if (!fs::exists(path_)) write_file(path_, "[]");
    handle_ = ::CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path_.string() + " open");
}

// The handle is closed first: it was opened without delete sharing, so the removal would fail
// while it is open.
BlockedPath::~BlockedPath() {
    ::CloseHandle(handle_);
    std::error_code ignored;
    fs::remove(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (auto old = environment(to_wide(name_))) {
        had_ = true;
        old_ = to_utf8(*old);
    }
    ::SetEnvironmentVariableW(to_wide(name_).c_str(), value ? to_wide(value).c_str() : nullptr);
}

// A null value deletes the variable, while an empty old_ with had_ set restores it as empty.
ScopedEnv::~ScopedEnv() {
    ::SetEnvironmentVariableW(to_wide(name_).c_str(), had_ ? to_wide(old_).c_str() : nullptr);
}

}  // namespace bexlor::test
