// Writes that replace a file in one step and survive a power cut: temporary file in the
// same folder, written, forced to disk, then renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bexlor::accounts {

/// A path from UTF-8 text, on every system.
inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

/// Creates `temp` (owner read/write only), writes `data`, forces it to disk and renames it
/// over `target`. Throws std::filesystem::filesystem_error; `temp` may remain on failure.
void replace_file_durably(const std::filesystem::path& temp, const std::filesystem::path& target,
                          std::string_view data);

/// A new, empty file "<prefix><random><suffix>" in `dir`, created exclusively.
std::filesystem::path create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix);

}  // namespace bexlor::accounts
