// What the update helper accepts on its command line, as pure rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovane_updater {

struct HelperOptions {
    long long pid = 0;
    std::string installer;
    std::string sha256;
    long long size = 0;
    std::string app;
};

/// All five options, each once with a value; nullopt for anything else (a missing or unknown
/// option, a pid or size that is not a whole number).
std::optional<HelperOptions> parse_helper_arguments(const std::vector<std::string>& arguments);

/// "TovaneSetup-{n}.{n}.{n}.exe", letter case as written.
bool is_installer_name(const std::string& name);

/// Exactly 64 lower-case hexadecimal digits.
bool is_sha256_digest(const std::string& text);

/// The five switches of a silent installation, in order.
std::vector<std::string> silent_installer_switches();

}  // namespace tovane_updater
