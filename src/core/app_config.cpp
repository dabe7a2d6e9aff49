#include "core/app_config.h"

#include "core/app_paths.h"
#include "core/app_text.h"
#include "platform/os_support.h"
#include "build_settings.h"

namespace bexlor::app {

namespace {

/// A candidate address without surrounding space and trailing slashes; a value that is only
/// slashes counts as empty, so the next source still applies and the address is never empty.
std::string clean_url(std::string_view text) {
    auto trimmed = trim_whitespace(text);
    auto end = trimmed.find_last_not_of('/');
    return end == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, end + 1));
}

/// The address file's text; missing, unreadable or not UTF-8 all count as empty.
std::string read_url_file() {
    try {
        auto content = read_small_file(user_data_dir() / "api_url.txt");
        if (!content || !is_valid_utf8(*content)) return {};
        return std::string(strip_utf8_bom(*content));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

AppConfig get_config() {
    AppConfig config;

    auto environment = ascii_lower(trim_whitespace(os::environment("BEXLOR_ENV").value_or("")));
    config.environment = environment.empty() ? "production" : environment;

    config.api_url = clean_url(os::environment("BEXLOR_API_URL").value_or(""));
    if (config.api_url.empty()) config.api_url = clean_url(read_url_file());
    if (config.api_url.empty()) config.api_url = clean_url(build::PRODUCTION_API_URL);
    return config;
}

}  // namespace bexlor::app
