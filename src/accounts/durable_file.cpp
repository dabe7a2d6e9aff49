#include "accounts/durable_file.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace bexlor::accounts {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns one descriptor of the C runtime.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close_fd();
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release_and_close() {
        const int result = close_fd();
        fd_ = -1;
        return result;
    }

private:
    int close_fd() {
#ifdef _WIN32
        return ::_close(fd_);
#else
        return ::close(fd_);
#endif
    }
    int fd_;
};

int open_new(const fs::path& path, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
#ifdef _WIN32
    return ::_wopen(path.c_str(), flags | O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
#endif
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
#ifdef _WIN32
        const int written = ::_write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1U << 30)));
#else
        const ssize_t written = ::write(fd, data.data(), data.size());
#endif
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void flush_to_disk(int fd, const fs::path& path) {
#ifdef _WIN32
    if (::_commit(fd) != 0) {
#else
    if (::fsync(fd) != 0) {
#endif
        fail("fsync", path, errno);
    }
}

// Replaces `target` in one step, on Windows even when it exists.
void rename_over(const fs::path& temp, const fs::path& target) {
#ifdef _WIN32
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw fs::filesystem_error("rename", temp, target,
                                   std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
#else
    fs::rename(temp, target);
#endif
}

// Makes the rename itself durable; best effort, as some file systems refuse it.
void flush_directory(const fs::path& dir) {
#ifndef _WIN32
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        FileDescriptor owner(fd);
        (void)::fsync(fd);
    }
#else
    (void)dir;
#endif
}

}  // namespace

void replace_file_durably(const fs::path& temp, const fs::path& target, std::string_view data) {
    FileDescriptor file(open_new(temp, false));
    if (file.get() < 0) {
        fail("open", temp, errno);
    }
    write_all(file.get(), data, temp);
    flush_to_disk(file.get(), temp);
    if (file.release_and_close() != 0) {
        fail("close", temp, errno);
    }
    rename_over(temp, target);
    flush_directory(target.parent_path());
}

fs::path create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(ALPHABET) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 8; ++i) {
            name += ALPHABET[pick(random)];
        }
        name += suffix;
        const fs::path candidate = dir / name;
        const int fd = open_new(candidate, true);
        if (fd >= 0) {
            FileDescriptor owner(fd);
            return candidate;
        }
        if (errno != EEXIST) {
            fail("open", candidate, errno);
        }
    }
    fail("create unique file", dir / std::string(prefix), EEXIST);
}

}  // namespace bexlor::accounts
