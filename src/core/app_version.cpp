/*
 * Reads the version from a text file and accepts only three dot-separated numbers, allowing for a
 * byte-order mark and white space around them.
 */
#include "core/app_version.h"

#include <regex>
#include <stdexcept>

#include "core/app_paths.h"
#include "core/app_text.h"

namespace bexlor::app {

std::string read_app_version(const std::filesystem::path& version_file) {
    // Missing, or unreadable (a directory by that name included): the development fallback.
    auto content = read_small_file(version_file);
    if (!content) return "0.0.0";
    // The mark goes first: it is not white space to ICU, so trimming would stop at it.
    auto version = std::string(trim_whitespace(strip_utf8_bom(*content)));

    static const std::regex SEMANTIC_VERSION("^([0-9]+)\\.([0-9]+)\\.([0-9]+)$");
    if (!std::regex_match(version, SEMANTIC_VERSION)) {
        throw std::runtime_error("VERSION.txt must contain a semantic version such as 0.11.0.");
    }
    return version;
}

std::string get_app_version() { return read_app_version(resource_path("VERSION.txt")); }

}  // namespace bexlor::app
