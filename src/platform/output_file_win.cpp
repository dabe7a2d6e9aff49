/*
 * Implements OutputFile on a Win32 handle. The factories choose access, sharing and disposition
 * for open_file, write sends the data in pieces, and commit flushes and closes. A commit or move
 * leaves the object without a handle, so neither write nor commit may follow.
 */
#include <windows.h>

#include <system_error>

#include "platform/output_file.h"
#include "platform/win_text.h"

namespace bexlor::app {

namespace fs = std::filesystem;

struct OutputFile::Native {
    platform::win::UniqueHandle file;
};

namespace {

// The error code is passed in, so the caller reads it right after the failing call, before other
// work can change it.
[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

platform::win::UniqueHandle open_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
    platform::win::UniqueHandle file(
        ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        DWORD error = ::GetLastError();
        // Gives create_new the portable file_exists code, so callers can test for a taken name as
        // they do on POSIX.
        if (error == ERROR_FILE_EXISTS) {
            throw fs::filesystem_error("cannot create file", path, std::make_error_code(std::errc::file_exists));
        }
        fail("cannot create file", path, error);
    }
    return file;
}

}  // namespace

OutputFile::OutputFile(fs::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}

OutputFile OutputFile::create_new(const fs::path& path) {
    // A share mode of 0 keeps others from opening the file while this handle is open.
    return OutputFile(path, std::make_unique<Native>(Native{open_file(path, GENERIC_WRITE, 0, CREATE_NEW)}));
}

OutputFile OutputFile::replace(const fs::path& path) {
    return OutputFile(path, std::make_unique<Native>(Native{open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS)}));
}

// Append-only access: every write lands at the current end, as O_APPEND does. Others may read
// the log meanwhile.
OutputFile OutputFile::append(const fs::path& path) {
    return OutputFile(path, std::make_unique<Native>(Native{open_file(
                                path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS)}));
}

// Defaulted here because unique_ptr needs the complete Native to delete it.
OutputFile::OutputFile(OutputFile&& other) noexcept = default;

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits, so a piece is at most 0x40000000 bytes (1 GiB): 2.5 GiB
        // goes out as 1, 1 and 0.5.
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(native_->file.get(), bytes.data(), chunk, &written, nullptr)) {
            fail("cannot write file", path_, ::GetLastError());
        }
        bytes.remove_prefix(written);
    }
}

void OutputFile::commit() {
    // The local owner closes the handle even when the flush fails and throws.
    const std::unique_ptr<Native> native = std::move(native_);
    if (!::FlushFileBuffers(native->file.get())) fail("cannot sync file", path_, ::GetLastError());
    if (!native->file.close()) fail("cannot close file", path_, ::GetLastError());
}

}  // namespace bexlor::app
