// SHA-256 of downloaded files, read in pieces so large files never sit in memory.
#pragma once

#include <filesystem>
#include <string>

#include "platform/sha256.h"

namespace bexlor::updates {

using platform::Sha256;

/// Digest of a file read in DOWNLOAD_CHUNK_SIZE pieces; throws std::filesystem::filesystem_error
/// when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace bexlor::updates
