/*
 * Holds a download under a temporary name until it is complete. The constructor creates the file,
 * write() fills it, and commit() flushes, closes and renames it. Before a successful commit,
 * destruction deletes the file, so an error cleans up by unwinding.
 */
#include "updates/part_file.h"

#include <system_error>
#include <utility>

namespace bexlor::updates {

namespace {

// The same failure, named for the download.
[[noreturn]] void fail(const char* what, const std::filesystem::filesystem_error& error) {
    throw std::filesystem::filesystem_error(what, error.path1(), error.code());
}

}  // namespace

// Created only if absent, so two writers never share one file.
PartFile::PartFile(std::filesystem::path path) : path_(std::move(path)) {
    try {
        // If this throws, the destructor does not run, so a file already present at this path is
        // left alone.
        file_.emplace(app::OutputFile::create_new(path_));
    } catch (const std::filesystem::filesystem_error& error) {
        fail("cannot create download file", error);
    }
}

PartFile::~PartFile() {
    // Closed first, because Windows can refuse to delete an open file.
    file_.reset();
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void PartFile::write(std::string_view bytes) {
    try {
        file_->write(bytes);
    } catch (const std::filesystem::filesystem_error& error) {
        fail("cannot write download file", error);
    }
}

void PartFile::commit(const std::filesystem::path& target) {
    try {
        app::OutputFile file = std::move(*file_);
        file_.reset();
        file.commit();
    } catch (const std::filesystem::filesystem_error& error) {
        fail("cannot flush download file", error);
    }
    // If the rename throws, committed_ stays false and the destructor removes the download.
    std::filesystem::rename(path_, target);
    committed_ = true;
}

}  // namespace bexlor::updates
