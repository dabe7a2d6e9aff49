#include "updates/part_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace bexlor::updates {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::FILE* open_exclusive(const std::filesystem::path& path) {
    // "x": fail if the file exists, so two writers never share one file.
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wbxN");
#else
    return std::fopen(path.c_str(), "wbxe");
#endif
}

int sync_to_disk(std::FILE* file) {
#ifdef _WIN32
    return _commit(_fileno(file));
#else
    return ::fsync(fileno(file));
#endif
}

}  // namespace

PartFile::PartFile(std::filesystem::path path) : path_(std::move(path)) {
    file_ = open_exclusive(path_);
    if (file_ == nullptr) {
        fail("cannot create download file", path_, errno);
    }
}

PartFile::~PartFile() {
    close();
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void PartFile::write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        fail("cannot write download file", path_, errno);
    }
}

void PartFile::commit(const std::filesystem::path& target) {
    if (std::fflush(file_) != 0 || sync_to_disk(file_) != 0) {
        fail("cannot flush download file", path_, errno);
    }
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) {
        fail("cannot close download file", path_, errno);
    }
    std::filesystem::rename(path_, target);
    committed_ = true;
}

void PartFile::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace bexlor::updates
