/*
 * Turns the parsed JSON manifest into an UpdateManifest, or throws ManifestInvalid at the first
 * broken rule it finds itself. parse_manifest reads the fields in turn through small helpers:
 * required and optional_text fetch them, and as_text brings them to text. The version is parsed
 * before the file name and URL, as both are compared with strings built from it.
 * check_download_url is also used on its own by download_update, which repeats the check before
 * downloading.
 */
#include "updates/manifest.h"

#include <cmath>
#include <limits>

#include "build_settings.h"
#include "core/app_text.h"
#include "updates/update_error.h"
#include "updates/version.h"

namespace bexlor::updates {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void invalid(const std::string& detail) {
    throw UpdateError(UpdateErrorCode::ManifestInvalid, detail);
}

// The site may send a number where a string belongs; such a value is judged by its text.
std::string as_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // A version sent as the number 1.2 becomes the text "1.2" and must pass the same rule as a
    // string. Arrays and objects become their JSON text.
    return value.dump();
}

// A null value counts as missing. The returned reference points into `object`, which must outlive
// it.
const Json& required(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        invalid(std::string("missing ") + name);
    }
    return *it;
}

std::string optional_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    return as_text(*it);
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

std::string to_lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            // Plain arithmetic on A to Z, so the result does not depend on the locale.
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Accepts a whole number, a float or a string of digits, and brings each to the same final range
// check.
std::uint64_t parse_size(const Json& value) {
    std::uint64_t size = 0;
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values.
    if (value.is_number_unsigned()) {
        size = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto signed_size = value.get<std::int64_t>();
        if (signed_size <= 0) {
            invalid("size not positive");
        }
        size = static_cast<std::uint64_t>(signed_size);
    } else if (value.is_number_float()) {
        // A fractional part is dropped; compare before converting so huge values cannot wrap.
        const double whole = std::trunc(value.get<double>());
        // Written as a negated range so that a NaN would fail as well. 1000.9 becomes 1000, while
        // 0.5 becomes 0, passes here and is rejected by the final check.
        if (!(whole >= 0.0 && whole <= static_cast<double>(MAX_INSTALLER_SIZE))) {
            invalid("size out of range");
        }
        size = static_cast<std::uint64_t>(whole);
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The largest 19-digit number is below 2 to the power of 64, so the sum cannot overflow.
        // "120" builds up as 1, 12, 120; leading zeros do no harm.
        if (text.empty() || text.size() > 19) {
            invalid("size not a whole number");
        }
        for (const char c : text) {
            if (c < '0' || c > '9') {
                invalid("size not a whole number");
            }
            size = size * 10 + static_cast<std::uint64_t>(c - '0');
        }
    } else {
        invalid("size of wrong type");  // true and false included
    }
    if (size == 0 || size > MAX_INSTALLER_SIZE) {
        invalid("size out of range");
    }
    return size;
}

std::string expected_api_url() {
    std::string url = build::PRODUCTION_API_URL;
    // Trailing slashes are removed from the configured URL only. The manifest's api_url is
    // compared as it stands, so one that ends in a slash is rejected.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// A missing or null list gives no notes, but a single blank or non-string entry rejects the whole
// manifest.
std::vector<std::string> parse_release_notes(const Json& object) {
    std::vector<std::string> notes;
    const auto it = object.find("release_notes");
    if (it == object.end() || it->is_null()) {
        return notes;
    }
    if (!it->is_array()) {
        invalid("release_notes not an array");
    }
    for (const auto& element : *it) {
        if (!element.is_string()) {
            invalid("release note not a string");
        }
        std::string note(app::trim_whitespace(element.get_ref<const std::string&>()));
        if (note.empty()) {
            invalid("blank release note");
        }
        notes.push_back(std::move(note));
    }
    return notes;
}

}  // namespace

const std::string& manifest_url() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::string url = std::string("https://") + build::UPDATE_HOST + "/download/latest.json";
    return url;
}

// Expects a version that parse_version has already accepted, as both callers ensure. For version
// 1.4.2 the file name must be exactly "TovaneSetup-1.4.2.exe".
void check_download_url(std::string_view version, std::string_view filename, std::string_view download_url) {
    const std::string expected_name = "TovaneSetup-" + std::string(version) + ".exe";
    if (filename != expected_name) {
        invalid("filename does not name the version");
    }
    // The file name holds only digits, dots and letters, so the rules (https, the host exactly as
    // configured with no user, password or port, the fixed path, no query, no fragment) leave
    // exactly one acceptable URL.
    const std::string expected_url = std::string("https://") + build::UPDATE_HOST + "/download/" + expected_name;
    if (download_url != expected_url) {
        invalid("download_url breaks the rules");
    }
}

UpdateManifest parse_manifest(const Json& value) {
    if (!value.is_object()) {
        invalid("not an object");
    }
    UpdateManifest manifest;

    manifest.version = as_text(required(value, "version"));
    // Called for its check alone; the result is dropped and the text is kept.
    parse_version(manifest.version);

    manifest.filename = as_text(required(value, "filename"));
    manifest.download_url = as_text(required(value, "download_url"));
    check_download_url(manifest.version, manifest.filename, manifest.download_url);

    const std::string digest = as_text(required(value, "sha256"));
    if (!is_hex_digest(digest)) {
        invalid("sha256 not 64 hexadecimal digits");
    }
    // Either case is accepted on input, but a single form is stored for later comparisons.
    manifest.sha256 = to_lower_ascii(digest);

    manifest.size = parse_size(required(value, "size"));

    manifest.api_url = as_text(required(value, "api_url"));
    if (manifest.api_url != expected_api_url()) {
        invalid("api_url is not the production service");
    }

    // Must be present and not empty; its format is not examined.
    manifest.built_at = as_text(required(value, "built_at"));
    if (manifest.built_at.empty()) {
        invalid("built_at empty");
    }

    manifest.published_at = optional_text(value, "published_at");

    // Absence keeps the field's default. Unlike in the optional texts, null is not taken as absent
    // here and is rejected as a non-boolean.
    if (const auto it = value.find("mandatory"); it != value.end()) {
        if (!it->is_boolean()) {
            invalid("mandatory not a boolean");
        }
        manifest.mandatory = it->get<bool>();
    }

    manifest.minimum_supported_version = optional_text(value, "minimum_supported_version");
    // An empty string is treated like a missing field; any other text must parse as a version.
    if (!manifest.minimum_supported_version.empty()) {
        parse_version(manifest.minimum_supported_version);
    }

    manifest.release_notes = parse_release_notes(value);
    return manifest;
}

}  // namespace bexlor::updates
