/*
 * Implements OutputFile on a POSIX descriptor. The three factories differ only in the flag they
 * give open_file; write then loops until all bytes are taken, and commit syncs and closes. After a
 * commit or a move the object holds no file, so it must not be written or committed again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/output_file.h"
#include "platform/unique_fd.h"

namespace bexlor::app {

namespace fs = std::filesystem;

struct OutputFile::Native {
    platform::UniqueFd fd;
};

namespace {

// Reads errno, so it must be called straight after the failing call.
[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Logs and downloads in the data root are its user's alone, like the lists beside them.
platform::UniqueFd open_file(const fs::path& path, int mode_flags) {
    // Mode 0600 applies only when the file is created; an existing file keeps its permissions.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flags, 0600));
    if (fd.get() < 0) fail("cannot create file", path);
    return fd;
}

}  // namespace

OutputFile::OutputFile(fs::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}

OutputFile OutputFile::create_new(const fs::path& path) {
    return OutputFile(path, std::make_unique<Native>(Native{open_file(path, O_EXCL)}));
}

OutputFile OutputFile::replace(const fs::path& path) {
    return OutputFile(path, std::make_unique<Native>(Native{open_file(path, O_TRUNC)}));
}

OutputFile OutputFile::append(const fs::path& path) {
    return OutputFile(path, std::make_unique<Native>(Native{open_file(path, O_APPEND)}));
}

// Defaulted here, where Native is complete, as unique_ptr needs that to delete it.
OutputFile::OutputFile(OutputFile&& other) noexcept = default;

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(native_->fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", path_);
        }
        // A write may take only part of the data; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void OutputFile::commit() {
    // Taking ownership first closes the descriptor on every way out, a failed sync included.
    const std::unique_ptr<Native> native = std::move(native_);
    if (::fsync(native->fd.get()) != 0) fail("cannot sync file", path_);
    if (native->fd.close() != 0) fail("cannot close file", path_);
}

}  // namespace bexlor::app
