/*
 * Builds the file names and the argument line of profile shortcuts, and recognises desktop names
 * built by the same rules. The identifier goes through one filter everywhere, so the names that
 * are made and the names that are matched agree. Profile names are decoded from UTF-8 to code
 * points, cleaned, cut and encoded again, so that white space and length are judged by character
 * and not by byte.
 */
#include "winshell/shortcut_names.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace bexlor::winshell {

namespace {

// The limit counts kept characters, not those read: "a-b_c1" with limit 3 gives "abc".
std::string alnum_prefix(const std::string& text, std::size_t limit) {
    std::string kept;
    for (char c : text) {
        bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_alnum && kept.size() < limit) kept += c;
    }
    return kept.empty() ? "profile" : kept;
}

// Lenient UTF-8 decoding: a byte that does not start a valid sequence becomes U+FFFD.
std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot
        // start one, such as a stray continuation byte.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        char32_t c = length == 1 ? byte : length == 2 ? (byte & 0x1f) : length == 3 ? (byte & 0x0f) : (byte & 0x07);
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xc0) == 0x80;
            c = (c << 6) | (next & 0x3f);
        }
        if (!valid) {
            // Only one byte is skipped, so the bytes after a broken lead are decoded afresh: E2 41
            // gives U+FFFD and then "A".
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += c;
        i += length;
    }
    return out;
}

// The first byte carries the length mark and the top bits, each later byte six more bits: U+041F
// becomes D0 9F.
std::string encode(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Unicode white space, as Unicode's White_Space property and the file separators list it.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decoding comes first because a space such as U+3000 takes several bytes, none of which is a
// space by itself.
bool has_space(std::string_view text) {
    std::u32string decoded = decode(text);
    return std::any_of(decoded.begin(), decoded.end(), is_space);
}

}  // namespace

std::string shortcut_filename(const std::string&, const std::string& profile_id) {
    return "Tovane-" + alnum_prefix(profile_id, 48) + ".lnk";
}

std::vector<std::string> start_menu_shortcut_filenames(const std::string& profile_id) {
    const std::string id = alnum_prefix(profile_id, 48);
    return {"Tovane-" + id + ".lnk", "Bexlor-" + id + ".lnk"};
}

bool named_like_desktop_shortcut(const std::string& filename, const std::string& profile_id) {
    const std::string ending = " [" + alnum_prefix(profile_id, 8) + "].lnk";
    if (!filename.ends_with(ending)) return false;
    for (std::string_view prefix : {"Tovane - ", "Bexlor - "}) {
        // The strict size test demands at least one byte of name. It also stops the prefix and the
        // ending from sharing a space, as they would in "Tovane - [abc].lnk".
        if (filename.size() > prefix.size() + ending.size() && filename.starts_with(prefix)) return true;
    }
    return false;
}

std::string desktop_shortcut_filename(const std::string& profile_name, const std::string& profile_id) {
    std::u32string name = decode(profile_name);
    for (char32_t& c : name) {
        // A forbidden character becomes a space instead of vanishing, so "a/b" stays two words,
        // and the pass below merges neighbouring spaces.
        if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U' ';
    }
    std::u32string collapsed;
    bool pending_space = false;
    for (char32_t c : name) {
        if (is_space(c)) {
            // A space is only remembered here and written before the next kept character, so
            // leading and trailing ones disappear: " Work:  A " ends as "Work A".
            pending_space = !collapsed.empty();
            continue;
        }
        if (pending_space) collapsed += U' ';
        pending_space = false;
        collapsed += c;
    }
    // Cut after the clean-up: a name cut right after a space keeps it.
    if (collapsed.size() > 55) collapsed.resize(55);
    // The cut was made in code points, so encoding never meets half a character; 55 Cyrillic
    // letters take 110 bytes here.
    std::string safe_name = collapsed.empty() ? "Профиль" : encode(collapsed);
    return "Tovane - " + safe_name + " [" + alnum_prefix(profile_id, 8) + "].lnk";
}

std::string shortcut_argument_string(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += ' ';
        line += has_space(arguments[i]) ? "\"" + arguments[i] + "\"" : arguments[i];
    }
    return line;
}

}  // namespace bexlor::winshell
