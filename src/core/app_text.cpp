/*
 * Trims and checks UTF-8 text, changes ASCII case and reads small files whole. The trimming
 * functions return views into the caller's text, so they copy nothing and are valid only as long
 * as it is. ICU's macros step over whole characters and report malformed bytes as a negative code
 * point.
 */
#include "core/app_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <fstream>

namespace bexlor::app {

namespace {
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// ICU's UTF-8 macros index with 32-bit offsets: longer text is scanned through a window at the end
// in question, which no white space run outgrows.
constexpr std::size_t MAX_SCAN = 0x7FFFFFFF;

// Length of the white space run at the start of `text`.
std::size_t leading_space(std::string_view text) {
    text = text.substr(0, MAX_SCAN);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        std::int32_t next = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        offset = next;
    }
    return static_cast<std::size_t>(offset);
}

// Length of `text` without its trailing white space run.
std::size_t without_trailing_space(std::string_view text) {
    // Within MAX_SCAN the window starts at 0; for longer text the skipped bytes are added back to
    // the result.
    const std::size_t window = text.size() > MAX_SCAN ? text.size() - MAX_SCAN : 0;
    text.remove_prefix(window);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return window + static_cast<std::size_t>(end);
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    // The front goes first, so blank text is already empty when the end is scanned; "  a " loses 2
    // bytes, then 1.
    text.remove_prefix(leading_space(text));
    return text.substr(0, without_trailing_space(text));
}

std::string_view strip_utf8_bom(std::string_view text) {
    if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) text.remove_prefix(UTF8_BOM.size());
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters are
        // kept.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    // A size beyond the 32-bit range does not survive the cast and back, so such text counts as
    // invalid without being scanned.
    if (static_cast<std::size_t>(length) != text.size()) return false;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 code_point = 0;
        U8_NEXT(bytes, offset, length, code_point);
        if (code_point < 0) return false;
    }
    return true;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    std::array<char, 4096> buffer;
    // The last read can come up short and fail the stream while gcount() still holds bytes to
    // keep: 5000 bytes arrive as 4096 and 904.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return content;
}

}  // namespace bexlor::app
