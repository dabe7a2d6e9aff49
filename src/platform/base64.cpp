/*
 * Encodes and decodes padded Base64 with plain bit shifts and a lookup table derived from the
 * alphabet at compile time. Decoding first passes the whole text through well_formed_base64, so
 * its loop can use table values without checking them again.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace bexlor::platform {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit number, or -1 outside the alphabet; '=' is -1 too, which the
// checks below rely on.
constexpr std::array<std::int8_t, 256> decoding_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> DECODING = decoding_table();

bool in_alphabet(char c) { return DECODING[static_cast<unsigned char>(c)] >= 0; }

}  // namespace

// Our own few lines rather than a crypto library's: the proxy agent needs Basic authorization and
// nothing else of such a library, and loading one would cost every agent start milliseconds.
std::string base64_encode(std::string_view bytes) {
    std::string encoded;
    encoded.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        for (int shift : {18, 12, 6, 0}) encoded.push_back(ALPHABET[group >> shift & 0x3F]);
    }
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==",
    // "Ma" becomes "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        encoded.push_back(ALPHABET[group >> 18 & 0x3F]);
        encoded.push_back(ALPHABET[group >> 12 & 0x3F]);
        encoded.push_back(rest == 2 ? ALPHABET[group >> 6 & 0x3F] : '=');
        encoded.push_back('=');
    }
    return encoded;
}

// Decoders commonly accept more than this (white space, odd padding); damaged data must not
// decode to something.
bool well_formed_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // At most two '=' were counted as padding, so a third or an inner one is rejected here: "A==="
    // fails at its second character. Empty text passes.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!in_alphabet(text[i])) return false;
    }
    return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (!well_formed_base64(text)) return std::nullopt;
    std::string decoded;
    decoded.reserve(3 * text.size() / 4);
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        group = (group << 6 | static_cast<std::uint32_t>(DECODING[static_cast<unsigned char>(c)])) & 0xFFFFFF;
        bits += 6;
        // For "TQ==" the second character brings 12 bits: one byte goes out, and the 4 left over
        // are dropped at '='.
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<char>(group >> bits & 0xFF));
        }
    }
    return decoded;
}

}  // namespace bexlor::platform
