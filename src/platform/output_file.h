// A file written in full and synced to disk before anyone renames it into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace bexlor::app {

class OutputFile {
public:
    /// Creates `path`, failing with std::errc::file_exists when anything is there already
    /// (a symbolic link included), so a name can be claimed without racing another writer.
    static OutputFile create_new(const std::filesystem::path& path);
    /// Creates or empties `path`.
    static OutputFile replace(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    /// Closes without syncing; the caller removes what it no longer wants.
    ~OutputFile();

    void write(std::string_view bytes);
    /// Flushes the data to the disk and closes the file.
    void commit();

    const std::filesystem::path& path() const { return path_; }

private:
    OutputFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    void close_quietly() noexcept;

    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

}  // namespace bexlor::app
