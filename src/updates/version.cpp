/*
 * Reads a version string from left to right through one shared view. Each helper checks the front
 * of that view and shortens it only on success, so the parser is a single short-circuiting chain:
 * number, dot, number, dot, number, then nothing left over.
 */
#include "updates/version.h"

#include <charconv>
#include <system_error>

#include "updates/update_error.h"

namespace bexlor::updates {

namespace {

// One run of ASCII digits up to the next dot (or the end); advances `text` past it.
bool take_number(std::string_view& text, std::uint64_t& out) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    // The scan above already guarantees digits, so overflow is what remains to catch:
    // 18446744073709551616, one past the 64-bit maximum, is refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, out);
    if (ec != std::errc{} || end != text.data() + digits) {
        return false;
    }
    text.remove_prefix(digits);
    return true;
}

bool take_dot(std::string_view& text) {
    if (text.empty() || text.front() != '.') {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

}  // namespace

Version parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    if (!take_number(rest, version.major) || !take_dot(rest) || !take_number(rest, version.minor) ||
        !take_dot(rest) || !take_number(rest, version.patch) || !rest.empty()) {
        throw UpdateError(UpdateErrorCode::ManifestInvalid, "bad version");
    }
    return version;
}

}  // namespace bexlor::updates
