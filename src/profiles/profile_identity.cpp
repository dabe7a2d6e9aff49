/*
 * Turns a profile record into what the OS shell shows for it. ensure_profile_identity handles a
 * whole record: it corrects the identity fields in place, tracks whether the record changed and
 * whether the picture must, and draws the icon last. Drawing goes through generate_profile_icon,
 * which has the renderer paint each size and packs the images into one ICO file. The application
 * IDs depend on the profile id alone, apart from the browser's name in one: filter to ASCII, add a
 * prefix, cut to a limit. Nothing is kept between calls, and saving the record is left to the
 * caller.
 */
#include "profiles/profile_identity.h"

#include "platform/atomic_file.h"
#include "profiles/json_text.h"
#include "profiles/text_utils.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace bexlor::profiles {

namespace fs = std::filesystem;

namespace {

constexpr const char* WINDOWS_APP_ID_PREFIX = "Bexlor.Browser.Profile.";
constexpr const char* CHROME_NAME_PREFIX = "Bexlor";
constexpr std::size_t WINDOWS_APP_ID_LIMIT = 128;
constexpr std::size_t CHROME_NAME_LIMIT = 54;
constexpr std::size_t BROWSER_APP_ID_LIMIT = 128;

// Letters of any script, decimal digits, letter numbers such as Ⅳ and other numbers such as ².
// Spaces, punctuation, symbols and combining marks are left out.
constexpr uint32_t ICON_TEXT_CATEGORIES = U_GC_L_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Works byte by byte. The predicates used here accept ASCII only, so a multi-byte UTF-8 character
// is dropped whole and leaves no broken sequence.
template <class Keep>
std::string filter_ascii(std::string_view text, Keep keep) {
    std::string out;
    for (char c : text) {
        if (keep(c)) out.push_back(c);
    }
    return out;
}

std::string alnum_id(std::string_view profile_id) {
    std::string kept = filter_ascii(profile_id, is_ascii_alnum);
    return kept.empty() ? "Profile" : kept;
}

std::string cut(std::string text, std::size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

/// The first `count` code points of valid UTF-8 `text`, and what follows.
std::pair<std::string_view, std::string_view> split_code_points(std::string_view text, std::size_t count) {
    // Both views point into `text`, which must outlive them. U8_FWD_1 steps over a whole
    // character, so a two-byte Cyrillic letter counts once.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    for (std::size_t i = 0; i < count && offset < length; ++i) U8_FWD_1(bytes, offset, length);
    return {text.substr(0, static_cast<std::size_t>(offset)), text.substr(static_cast<std::size_t>(offset))};
}

void put_u16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

bool has_text(const nlohmann::ordered_json& record, const char* key, std::string_view expected) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string normalize_profile_color(std::string_view value) {
    const std::string_view color = trim_whitespace(value);
    if (color.size() != 7 || color[0] != '#') return DEFAULT_PROFILE_COLOR;
    for (char c : color.substr(1)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return DEFAULT_PROFILE_COLOR;
    }
    return ascii_upper(color);
}

std::string default_icon_text(std::string_view name) {
    const std::string_view source = trim_whitespace(name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(source.data());
    const auto length = static_cast<int32_t>(source.size());
    icu::UnicodeString kept;
    std::size_t count = 0;
    for (int32_t offset = 0; offset < length && count < MAX_ICON_TEXT_LENGTH;) {
        UChar32 c = 0;
        // Moves `offset` on and gives a negative value for malformed bytes, which the test below
        // skips.
        U8_NEXT(bytes, offset, length, c);
        if (c >= 0 && (U_GET_GC_MASK(c) & ICON_TEXT_CATEGORIES) != 0) {
            kept.append(c);
            ++count;
        }
    }
    if (count == 0) return FALLBACK_ICON_TEXT;
    std::string out;
    // The root locale keeps the result independent of the system language; Turkish rules would
    // turn i into İ.
    kept.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string normalize_icon_text(std::string_view value, std::string_view name) {
    // Only blankness decides: a name of "!!!" is used and yields "B", without a look at `value`.
    return default_icon_text(trim_whitespace(name).empty() ? value : name);
}

std::string format_icon_text(std::string_view text) {
    const std::string icon_text = default_icon_text(text);
    const auto [first, rest] = split_code_points(icon_text, ICON_TEXT_LINE_LENGTH);
    if (rest.empty()) return icon_text;
    // Upper-casing can lengthen the text, so the second line is cut to four as well: "straße12"
    // becomes STRASSE12 and is drawn as STRA over SSE1.
    return std::string(first) + "\n" + std::string(split_code_points(rest, ICON_TEXT_LINE_LENGTH).first);
}

std::string build_windows_app_id(std::string_view profile_id) {
    std::string kept =
        filter_ascii(profile_id, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
    if (kept.empty()) kept = "profile";
    return cut(WINDOWS_APP_ID_PREFIX + kept, WINDOWS_APP_ID_LIMIT);
}

std::string chrome_user_data_name(std::string_view profile_id) {
    return cut(CHROME_NAME_PREFIX + alnum_id(profile_id), CHROME_NAME_LIMIT);
}

std::string chrome_browser_suffix(std::string_view profile_id) {
    // Prefix and revision take 8 characters, which leaves 46 for the id.
    return cut(std::string(CHROME_NAME_PREFIX) + TASKBAR_IDENTITY_REVISION + alnum_id(profile_id), CHROME_NAME_LIMIT);
}

std::string build_browser_app_id(std::string_view profile_id, std::string_view browser_name) {
    // The match is case-sensitive. Either prefix adds 6 characters to a suffix of at most 54, so
    // the limit of 128 is not reached.
    const char* prefix = browser_name.find("Edge") != std::string_view::npos ? "MSEdge" : "Chrome";
    return cut(prefix + chrome_browser_suffix(profile_id), BROWSER_APP_ID_LIMIT);
}

std::string linux_wm_class(std::string_view profile_id) {
    return cut(std::string(CHROME_NAME_PREFIX) + "-" + alnum_id(profile_id), CHROME_NAME_LIMIT);
}

std::string build_icon_file(const std::vector<std::string>& pngs) {
    // Each entry takes its dimension from ICON_SIZES by index, so another count would label images
    // wrongly or read past the array.
    if (pngs.size() != ICON_SIZES.size()) throw std::invalid_argument("one PNG per icon size is needed");
    constexpr std::size_t HEADER_SIZE = 6;
    constexpr std::size_t ENTRY_SIZE = 16;
    std::string out;
    put_u16(out, 0);  // reserved
    put_u16(out, 1);  // icon
    put_u16(out, static_cast<uint16_t>(pngs.size()));
    // Images follow the whole directory: with seven entries the first starts at 6 + 16 × 7 = 118,
    // and if it is 500 bytes long the second starts at 618.
    std::size_t offset = HEADER_SIZE + ENTRY_SIZE * pngs.size();
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        // One byte cannot hold 256; the format writes that size as 0.
        const auto dimension = static_cast<char>(ICON_SIZES[i] >= 256 ? 0 : ICON_SIZES[i]);
        out.push_back(dimension);
        out.push_back(dimension);
        out.push_back(0);  // colour count
        out.push_back(0);  // reserved
        put_u16(out, 1);   // planes
        put_u16(out, 32);  // bits per pixel
        put_u32(out, static_cast<uint32_t>(pngs[i].size()));
        put_u32(out, static_cast<uint32_t>(offset));
        offset += pngs[i].size();
    }
    for (const std::string& png : pngs) out += png;
    return out;
}

fs::path generate_profile_icon(const fs::path& path, std::string_view color, std::string_view text,
                               const IconRenderer& renderer) {
    const std::string normalized_color = normalize_profile_color(color);
    const std::string normalized_text = normalize_icon_text(text);
    std::vector<std::string> pngs;
    pngs.reserve(ICON_SIZES.size());
    // Every size is painted before the disk is touched, so a renderer that throws leaves the
    // current icon as it was.
    for (int size : ICON_SIZES) pngs.push_back(renderer.render_png(size, normalized_color, normalized_text));
    fs::path temp = path;
    temp.replace_extension(".tmp");
    platform::replace_file_atomically(path, build_icon_file(pngs), temp);
    return path;
}

IdentityUpdate ensure_profile_identity(nlohmann::ordered_json& profile, const fs::path& profile_root,
                                       const IconRenderer& renderer, bool force_icon) {
    if (!profile.is_object()) throw std::invalid_argument("a profile record must be a JSON object");
    bool changed = false;
    bool redraw = false;

    std::string name(trim_whitespace(json_member_text(profile, "name")));
    if (name.empty()) name = FALLBACK_PROFILE_NAME;

    const std::string color = normalize_profile_color(json_member_text(profile, "window_color"));
    // The colour drawn last is not known here, so a new colour does not set `redraw`; a caller
    // that changed it passes `force_icon` to have it painted.
    if (!has_text(profile, "window_color", color)) {
        profile["window_color"] = color;
        changed = true;
    }

    const std::string icon_text = default_icon_text(name);
    if (!has_text(profile, "window_icon_text", icon_text)) {
        profile["window_icon_text"] = icon_text;
        changed = true;
        redraw = true;
    }

    const auto app_id = profile.find("windows_app_id");
    // A non-blank ID already in the record is kept as it is. The type test must come before
    // get_ref, which throws when the value is not a string.
    if (app_id == profile.end() || !app_id->is_string() || trim_whitespace(app_id->get_ref<const std::string&>()).empty()) {
        profile["windows_app_id"] = build_windows_app_id(json_member_text(profile, "id"));
        changed = true;
    }

    const auto version = profile.find("identity_version");
    // Compared as a double, so 3.0 passes and the text "3" does not. Raising IDENTITY_VERSION has
    // each icon redrawn the next time its record comes through here.
    if (version == profile.end() || !version->is_number() || version->get<double>() != IDENTITY_VERSION) {
        profile["identity_version"] = IDENTITY_VERSION;
        changed = true;
        redraw = true;
    }

    if (!has_text(profile, "window_icon", ICON_RELATIVE_PATH)) {
        profile["window_icon"] = ICON_RELATIVE_PATH;
        changed = true;
    }

    const fs::path icon_path = profile_root / "identity" / "profile.ico";
    std::error_code ec;
    // With an error code, exists() answers false on failure instead of throwing, so a path that
    // cannot be examined leads to a redraw.
    if (force_icon || redraw || !fs::exists(icon_path, ec)) {
        generate_profile_icon(icon_path, color, icon_text, renderer);
    }
    return IdentityUpdate{icon_path, changed};
}

}  // namespace bexlor::profiles
