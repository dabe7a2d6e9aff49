/*
 * Hashes a file by feeding fixed-size chunks to one running digest, so memory use does not grow
 * with the file.
 */
#include "updates/sha256.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "updates/manifest.h"

namespace bexlor::updates {

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::filesystem::filesystem_error("cannot open for hashing", path,
                                                std::make_error_code(std::errc::io_error));
    }
    Sha256 sha;
    std::vector<char> buffer(DOWNLOAD_CHUNK_SIZE);
    // The last read may be short and end the loop, but its bytes still count: 600000 bytes arrive
    // as 262144, 262144 and 75712.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0) {
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    // Reaching the end also sets failbit, so only badbit tells a real read error from a normal
    // finish.
    if (in.bad()) {
        throw std::filesystem::filesystem_error("cannot read for hashing", path,
                                                std::make_error_code(std::errc::io_error));
    }
    return sha.hex_digest();
}

}  // namespace bexlor::updates
