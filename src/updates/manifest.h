// The update manifest: what the update site says about the newest version, validated.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bexlor::updates {

/// https://<update host>/download/latest.json
const std::string& manifest_url();

inline constexpr std::size_t MAX_MANIFEST_SIZE = 1048576;
inline constexpr std::uint64_t MAX_INSTALLER_SIZE = 536870912;
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 262144;
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{20000};

struct UpdateManifest {
    std::string version;
    std::string filename;
    std::string download_url;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    std::string api_url;
    std::string built_at;
    std::string published_at;               // may be empty
    bool mandatory = false;
    std::string minimum_supported_version;  // may be empty
    std::vector<std::string> release_notes; // trimmed, never blank

    bool operator==(const UpdateManifest&) const = default;
};

/// Validates a parsed manifest; the first broken rule fails with UPDATE_MANIFEST_INVALID.
UpdateManifest parse_manifest(const nlohmann::ordered_json& value);

/// Fails with UPDATE_MANIFEST_INVALID unless `filename` is "TovaneSetup-<version>.exe" and
/// `download_url` is exactly https://<update host>/download/<filename>.
void check_download_url(std::string_view version, std::string_view filename, std::string_view download_url);

}  // namespace bexlor::updates
