// Small text rules shared by every layer above the platform: trimming, case, UTF-8 checks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bexlor::app {

/// `text` without Unicode white space (ICU's White_Space) at either end. A byte that is not
/// UTF-8 ends the run and stays, so invalid text comes back as it is.
std::string_view trim_whitespace(std::string_view text);
/// Without one leading UTF-8 byte-order mark (editors on Windows like to add one).
std::string_view strip_utf8_bom(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool is_valid_utf8(std::string_view text);

/// The whole content of a small file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace bexlor::app
