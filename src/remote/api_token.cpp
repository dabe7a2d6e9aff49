/*
 * Keeps the API's bearer token in a file: a well-formed stored token is reused, and anything else
 * is replaced by a new random one, so callers get a usable token either way.
 */
#include "remote/api_token.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>

#include "core/app_text.h"
#include "platform/atomic_file.h"
#include "platform/private_files.h"
#include "platform/random.h"

namespace bexlor::remote {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;

bool well_formed(const std::string& token) {
    // 32 random bytes make 64 hex digits. Upper case passes as well, and the token is then
    // returned as stored.
    return token.size() == TOKEN_BYTES * 2 &&
           std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string new_token() {
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    platform::random_bytes(bytes.data(), bytes.size());
    static const char* const HEX = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        // High half first: byte 0xA7 becomes "a7".
        token.push_back(HEX[byte >> 4]);
        token.push_back(HEX[byte & 0x0F]);
    }
    return token;
}

}  // namespace

std::string load_or_create_api_token(const std::filesystem::path& data_root) {
    const std::filesystem::path file = data_root / API_TOKEN_FILE;
    if (std::filesystem::exists(file)) {
        // Access is narrowed before the content is read, so a token kept from an earlier start is
        // owner-only again before it is used.
        platform::restrict_to_owner(file);
        std::ifstream in(file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string token(app::trim_whitespace(content));
        if (well_formed(token)) {
            return token;
        }
    }
    const std::string token = new_token();
    platform::replace_file_atomically(file, token + "\n", platform::FileAccess::OwnerOnly);
    return token;
}

}  // namespace bexlor::remote
