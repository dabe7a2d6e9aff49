/*
 * Trims white space by whole UTF-8 characters, never by single bytes. The front loop takes each
 * character's length from its lead byte, and the back loop steps over continuation bytes to find
 * where the last one starts. Both work on a view, and the text is copied once at the end.
 */
#include "updates/text_trim.h"


namespace bexlor::updates {

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

char32_t decode(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (bytes.size() == 1) {
        return lead;
    }
    // The mask strips the length bits from the lead byte. For C2 A0 it is 0x1F, leaving 2, and (2
    // << 6) | 0x20 gives 0xA0, the no-break space.
    char32_t c = lead & (0x7F >> bytes.size());
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    }
    return c;
}

}  // namespace

std::string trim_spaces(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
        if (length > text.size() || !is_space(decode(text.substr(0, length)))) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!is_space(decode(text.substr(start)))) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return std::string(text);
}

}  // namespace bexlor::updates
