// A file written in full and synced to disk before anyone renames it into place, or a log
// appended to.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace bexlor::app {

class OutputFile {
public:
    /// Creates `path`, failing with std::errc::file_exists when anything is there already
    /// (a symbolic link included), so a name can be claimed without racing another writer.
    static OutputFile create_new(const std::filesystem::path& path);
    /// Creates or empties `path`.
    static OutputFile replace(const std::filesystem::path& path);
    /// Opens `path` to add at its end, creating it when missing.
    static OutputFile append(const std::filesystem::path& path);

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
    struct Native;  // the open file, one kind per OS

    OutputFile(std::filesystem::path path, std::unique_ptr<Native> native);

    std::filesystem::path path_;
    std::unique_ptr<Native> native_;
};

}  // namespace bexlor::app
