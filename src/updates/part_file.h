// The file an installer is written to while it downloads: created only if absent, removed
// again unless the download completes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/output_file.h"

namespace bexlor::updates {

class PartFile {
public:
    /// Creates `path`; throws std::filesystem::filesystem_error when it exists or cannot be made.
    explicit PartFile(std::filesystem::path path);
    /// Closes and deletes the file unless commit() succeeded.
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    /// Throws std::filesystem::filesystem_error on a short write.
    void write(std::string_view bytes);
    /// Flushes to disk, closes and renames over `target`; throws on failure.
    void commit(const std::filesystem::path& target);

private:
    std::filesystem::path path_;
    std::optional<app::OutputFile> file_;
    bool committed_ = false;
};

}  // namespace bexlor::updates
