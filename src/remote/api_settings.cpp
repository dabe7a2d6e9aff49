/*
 * Loads and saves the API's on/off flag and port as one small JSON file, falling back to a default
 * for whatever cannot be used.
 */
#include "remote/api_settings.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"

namespace bexlor::remote {

ApiSettings load_api_settings(const std::filesystem::path& data_root) {
    ApiSettings settings;
    std::ifstream in(data_root / API_SETTINGS_FILE);
    if (!in) return settings;
    // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
    // defaults are returned.
    const nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
    if (!saved.is_object()) return settings;
    if (const auto enabled = saved.find("enabled"); enabled != saved.end() && enabled->is_boolean()) {
        settings.enabled = enabled->get<bool>();
    }
    if (const auto port = saved.find("port"); port != saved.end() && port->is_number_integer()) {
        const auto value = port->get<long long>();
        // Out-of-range ports keep the default: 70000 gives 47631. Zero is refused too, since the
        // listener takes it as "pick a free port".
        if (value >= 1 && value <= 65535) settings.port = static_cast<int>(value);
    }
    return settings;
}

void save_api_settings(const std::filesystem::path& data_root, const ApiSettings& settings) {
    const nlohmann::ordered_json saved{{"enabled", settings.enabled}, {"port", settings.port}};
    platform::replace_file_atomically(data_root / API_SETTINGS_FILE, saved.dump(2) + "\n");
}

}  // namespace bexlor::remote
