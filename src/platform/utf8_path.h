// Core code keeps text as UTF-8; paths are wide on Windows, so text and paths convert only here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bexlor::platform {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

/// With forward slashes on every system, for names that are compared or logged.
inline std::string generic_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace bexlor::platform
