#include "platform/windows_instance.h"

#include <system_error>

#include <windows.h>

namespace bexlor::app {

namespace {

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

}  // namespace

ApplicationMutex::ApplicationMutex(std::string name) : name_(std::move(name)) {}

ApplicationMutex::~ApplicationMutex() { close(); }

bool ApplicationMutex::acquire() {
    if (handle_) {
        return true;
    }
    HANDLE handle = CreateMutexW(nullptr, FALSE, wide(name_).c_str());
    if (handle == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Windows could not create the Bexlor application mutex.");
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

void ApplicationMutex::close() {
    if (handle_) {
        CloseHandle(reinterpret_cast<HANDLE>(*handle_));
        handle_.reset();
    }
}

}  // namespace bexlor::app
