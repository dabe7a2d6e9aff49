/*
 * Repairs malformed UTF-8 with ICU's decoder and tests text for ASCII digits, without keeping
 * state.
 */
#include "profiles/text_utils.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace bexlor::profiles {

std::string valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    for (int32_t offset = 0; offset < length;) {
        const int32_t start = offset;
        UChar32 c = 0;
        // Moves `offset` past the sequence it read and sets `c` negative if that was malformed.
        // The bytes 'a', 0xFF, 'b' become "a", U+FFFD, "b".
        U8_NEXT(data, offset, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        }
    }
    return out;
}

bool all_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace bexlor::profiles
