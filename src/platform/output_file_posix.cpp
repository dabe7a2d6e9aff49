#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/output_file.h"

namespace bexlor::app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::intptr_t open_file(const fs::path& path, int mode_flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flags, 0666);
    if (fd < 0) fail("cannot create file", path);
    return fd;
}

}  // namespace

OutputFile OutputFile::create_new(const fs::path& path) {
    return OutputFile(path, open_file(path, O_EXCL));
}

OutputFile OutputFile::replace(const fs::path& path) {
    return OutputFile(path, open_file(path, O_TRUNC));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

OutputFile::~OutputFile() { close_quietly(); }

void OutputFile::close_quietly() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void OutputFile::commit() {
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        fail("cannot sync file", path_);
    }
    if (::close(fd) != 0) fail("cannot close file", path_);
}

}  // namespace bexlor::app
