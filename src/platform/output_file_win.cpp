#include <windows.h>

#include <system_error>

#include "platform/output_file.h"

namespace bexlor::app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

std::intptr_t open_file(const fs::path& path, DWORD disposition) {
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS) {
            throw fs::filesystem_error("cannot create file", path, std::make_error_code(std::errc::file_exists));
        }
        fail("cannot create file", path, error);
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

OutputFile OutputFile::create_new(const fs::path& path) {
    return OutputFile(path, open_file(path, CREATE_NEW));
}

OutputFile OutputFile::replace(const fs::path& path) {
    return OutputFile(path, open_file(path, CREATE_ALWAYS));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

OutputFile::~OutputFile() { close_quietly(); }

void OutputFile::close_quietly() noexcept {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = -1;
}

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
            fail("cannot write file", path_, ::GetLastError());
        }
        bytes.remove_prefix(written);
    }
}

void OutputFile::commit() {
    HANDLE handle = as_handle(handle_);
    handle_ = -1;
    if (!::FlushFileBuffers(handle)) {
        DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        fail("cannot sync file", path_, error);
    }
    if (!::CloseHandle(handle)) fail("cannot close file", path_, ::GetLastError());
}

}  // namespace bexlor::app
