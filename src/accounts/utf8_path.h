// Paths from UTF-8 text, the same on every system.
#pragma once

#include <filesystem>
#include <string>

namespace bexlor::accounts {

inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace bexlor::accounts
