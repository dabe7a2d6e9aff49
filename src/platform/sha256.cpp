/*
 * Turns the finished digest into text, two digits per byte.
 */
#include "platform/sha256.h"

namespace bexlor::platform {

std::string Sha256::hex_digest() {
    const auto digest = finish();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        // High half first: 0xA7 becomes "a7".
        hex.push_back(HEX[byte >> 4]);
        hex.push_back(HEX[byte & 0x0F]);
    }
    return hex;
}

}  // namespace bexlor::platform
