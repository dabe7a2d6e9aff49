// SHA-256 digests, fed in pieces so large files never sit in memory.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace bexlor::updates {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    /// 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string hex_digest();

private:
    using Digest = std::array<unsigned char, 32>;
    Digest finish();

    struct Context;
    std::unique_ptr<Context> context_;
};

/// Digest of a file read in DOWNLOAD_CHUNK_SIZE pieces; throws std::filesystem::filesystem_error
/// when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace bexlor::updates
