/*
 * Fills a byte buffer from the platform generator and writes it as hexadecimal text, with the
 * UUID's fixed bits set in between.
 */
#include "profiles/random_ids.h"

#include "platform/random.h"

#include <array>
#include <vector>

namespace bexlor::profiles {

namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half goes first, so the byte 0xAF becomes `af`.
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    platform::random_bytes(data.data(), data.size());
    return to_hex(data.data(), data.size());
}

std::string random_uuid_hex() {
    std::array<unsigned char, 16> data{};
    platform::random_bytes(data.data(), data.size());
    data[6] = static_cast<unsigned char>((data[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xFF becomes 0xBF, so the 17th digit is 8, 9, a or b.
    data[8] = static_cast<unsigned char>((data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return to_hex(data.data(), data.size());
}

}  // namespace bexlor::profiles
