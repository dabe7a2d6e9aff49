/*
 * Checks how version strings and update manifests are parsed, and which error comes out when they
 * are refused. The rules for single manifest members are rows of one table: a row edits a valid
 * manifest and says whether parsing must still succeed. The test that walks the table builds a new
 * manifest per row, applies the edit, and either inspects the parsed result or expects
 * ManifestInvalid. failure_code turns a thrown UpdateError into a value, so that a refusal can be
 * compared like any other result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "update_site.h"
#include "updates/manifest.h"
#include "updates/update_error.h"
#include "updates/version.h"

namespace bexlor::updates {
namespace {

using Json = nlohmann::ordered_json;
using testing::manifest_json;

// Returns nullopt if the action succeeds, which equals no error code, so a missing refusal fails
// the comparison. Exceptions of other types pass through.
std::optional<UpdateErrorCode> failure_code(const std::function<void()>& action) {
    try {
        action();
    } catch (const UpdateError& error) {
        return error.code();
    }
    return std::nullopt;
}

// A version also names a download directory and an installer file, so text that could lead out of
// that directory has to be refused here.
TEST(Version, AcceptsOnlyThreeAsciiNumbers) {
    EXPECT_EQ(parse_version("1.10.0"), (Version{1, 10, 0}));
    EXPECT_EQ(parse_version("0.0.0"), (Version{0, 0, 0}));
    // The inputs cover too few and too many parts, surrounding white space, a prefix, an empty
    // part, a sign, path segments, a non-ASCII digit written as two UTF-8 bytes, and a number
    // beyond 64 bits.
    for (const char* bad : {"", "1.2", "1.2.3.4", " 1.2.3", "1.2.3 ", "1.2.3\n", "v1.2.3", "1..3", "1.2.-3",
                            "1.2.3/../../x", "1.0.0/../../x", "\xD9\xA1.2.3", "99999999999999999999.0.0"}) {
        EXPECT_EQ(failure_code([&] { parse_version(bad); }), UpdateErrorCode::ManifestInvalid) << bad;
    }
}

TEST(Version, ComparesAsNumbers) {
    // As text "1.10.0" would sort before "1.9.9", because '1' is less than '9'; as numbers 10 is
    // above 9.
    EXPECT_GT(parse_version("1.10.0"), parse_version("1.9.9"));
    // The first differing number decides, so 2 against 1 outweighs the 99 in both later places.
    EXPECT_GT(parse_version("2.0.0"), parse_version("1.99.99"));
    // Leading zeros are accepted and lost, so two different texts can be the same version.
    EXPECT_EQ(parse_version("01.2.3"), parse_version("1.2.3"));
    EXPECT_LT(parse_version("1.2.3"), parse_version("1.2.4"));
}

TEST(UpdateErrorTest, CarriesTheFixedMessageOfItsCode) {
    // The second argument must not show up in what(), which gives only the fixed text for the
    // code.
    const UpdateError error(UpdateErrorCode::HashMismatch, "detail for logs");
    EXPECT_STREQ(error.what(), "Файл обновления не прошёл проверку SHA-256.");
    EXPECT_EQ(error.code_name(), "UPDATE_HASH_MISMATCH");
    EXPECT_EQ(error_message(UpdateErrorCode::AlreadyCurrent), "Установлена последняя версия Tovane.");
    EXPECT_EQ(error_code_name(UpdateErrorCode::DownloadCancelled), "UPDATE_DOWNLOAD_CANCELLED");
}

struct ManifestCase {
    const char* name;
    std::function<void(Json&)> change;
    bool accepted;
    // Looks at the parsed result of an accepted row; left empty where acceptance alone is the
    // point.
    std::function<void(const UpdateManifest&)> check = {};
};

const std::string DIGEST = std::string(64, 'a');
// URL_PREFIX is built from HOST, so this order matters: these globals are initialised from top to
// bottom.
const std::string HOST = build::UPDATE_HOST;
const std::string URL_PREFIX = "https://" + HOST + "/download/";

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, and a plain char can be
    // negative, hence the cast to unsigned char first.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The table is built on the first call and then shared, so the returned reference stays valid.
// Rows must not depend on each other, as each is applied to a new manifest.
const std::vector<ManifestCase>& manifest_cases() {
    // The size rows sit on both sides of the limits: 536870912 is accepted and 536870913 refused,
    // 1000.75 becomes 1000, and 0.5 drops to 0 and is refused. A decimal string such as "123"
    // counts as a number, but true does not. Some members may be missing: published_at then
    // becomes an empty string, mandatory false and release_notes an empty list.
    static const std::vector<ManifestCase> cases{
        {"valid", [](Json&) {}, true,
         [](const UpdateManifest& m) {
             EXPECT_EQ(m.version, "1.2.3");
             EXPECT_EQ(m.filename, "TovaneSetup-1.2.3.exe");
             // The URL has one accepted form: https, the configured host, /download/ and the file
             // name for that version. Later rows vary one part each, and even an explicit port 443
             // or an upper-case host, equivalent under URL rules, is refused.
             EXPECT_EQ(m.download_url, URL_PREFIX + "TovaneSetup-1.2.3.exe");
             EXPECT_EQ(m.size, 1000u);
             EXPECT_EQ(m.published_at, "2026-12-02T10:00:00Z");
             EXPECT_FALSE(m.mandatory);
             // Notes are trimmed of Unicode spaces as well: a later row wraps one in a no-break
             // space and an ideographic space. A note with nothing left after trimming makes the
             // whole manifest invalid.
             EXPECT_EQ(m.release_notes, (std::vector<std::string>{"Быстрее запуск профилей", "Исправления"}));
         }},
        // version
        {"version missing", [](Json& j) { j.erase("version"); }, false},
        {"version as number", [](Json& j) { j["version"] = 1; }, false},
        {"version with path", [](Json& j) { j["version"] = "1.0.0/../../x"; }, false},
        {"version with two parts", [](Json& j) { j["version"] = "1.2"; }, false},
        // filename
        {"filename of another version", [](Json& j) { j["filename"] = "TovaneSetup-1.2.4.exe"; }, false},
        {"filename in other case", [](Json& j) { j["filename"] = "tovanesetup-1.2.3.exe"; }, false},
        {"filename missing", [](Json& j) { j.erase("filename"); }, false},
        // download_url
        {"url with port 443", [](Json& j) { j["download_url"] = "https://" + HOST + ":443/download/TovaneSetup-1.2.3.exe"; }, false},
        {"url with upper-case host", [](Json& j) { j["download_url"] = "https://" + upper(HOST) + "/download/TovaneSetup-1.2.3.exe"; }, false},
        {"url with query", [](Json& j) { j["download_url"] = URL_PREFIX + "TovaneSetup-1.2.3.exe?x=1"; }, false},
        {"url with empty query", [](Json& j) { j["download_url"] = URL_PREFIX + "TovaneSetup-1.2.3.exe?"; }, false},
        {"url with fragment", [](Json& j) { j["download_url"] = URL_PREFIX + "TovaneSetup-1.2.3.exe#top"; }, false},
        {"url for another version", [](Json& j) { j["download_url"] = URL_PREFIX + "TovaneSetup-1.2.2.exe"; }, false},
        {"url over http", [](Json& j) { j["download_url"] = "http://" + HOST + "/download/TovaneSetup-1.2.3.exe"; }, false},
        {"url with user", [](Json& j) { j["download_url"] = "https://user@" + HOST + "/download/TovaneSetup-1.2.3.exe"; }, false},
        {"url on another host", [](Json& j) { j["download_url"] = "https://cdn." + HOST + "/download/TovaneSetup-1.2.3.exe"; }, false},
        {"url on a look-alike host", [](Json& j) { j["download_url"] = "https://" + HOST + ".evil.test/download/TovaneSetup-1.2.3.exe"; }, false},
        {"url with other path", [](Json& j) { j["download_url"] = "https://" + HOST + "/files/TovaneSetup-1.2.3.exe"; }, false},
        {"url with dot segments", [](Json& j) { j["download_url"] = "https://" + HOST + "/download/../download/TovaneSetup-1.2.3.exe"; }, false},
        // sha256
        {"digest in upper case", [](Json& j) { j["sha256"] = std::string(64, 'F'); }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.sha256, std::string(64, 'f')); }},
        {"digest of 63 digits", [](Json& j) { j["sha256"] = std::string(63, 'a'); }, false},
        {"digest of 65 digits", [](Json& j) { j["sha256"] = std::string(65, 'a'); }, false},
        {"digest not hexadecimal", [](Json& j) { j["sha256"] = std::string(63, 'a') + "g"; }, false},
        // size
        {"size 0", [](Json& j) { j["size"] = 0; }, false},
        {"size negative", [](Json& j) { j["size"] = -5; }, false},
        {"size 536870913", [](Json& j) { j["size"] = 536870913; }, false},
        {"size 536870912", [](Json& j) { j["size"] = 536870912; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.size, 536870912u); }},
        {"size true", [](Json& j) { j["size"] = true; }, false},
        {"size false", [](Json& j) { j["size"] = false; }, false},
        {"size as decimal string", [](Json& j) { j["size"] = "123"; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.size, 123u); }},
        {"size as non-number string", [](Json& j) { j["size"] = "12a"; }, false},
        {"size with fraction", [](Json& j) { j["size"] = 1000.75; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.size, 1000u); }},
        {"size below one after dropping the fraction", [](Json& j) { j["size"] = 0.5; }, false},
        {"size huge float", [](Json& j) { j["size"] = 1e300; }, false},
        {"size null", [](Json& j) { j["size"] = nullptr; }, false},
        // api_url
        {"api_url with trailing slash", [](Json& j) { j["api_url"] = std::string(build::PRODUCTION_API_URL) + "/"; }, false},
        {"api_url of another service", [](Json& j) { j["api_url"] = "https://api.example.test"; }, false},
        {"api_url missing", [](Json& j) { j.erase("api_url"); }, false},
        // built_at, published_at
        {"built_at empty", [](Json& j) { j["built_at"] = ""; }, false},
        {"built_at missing", [](Json& j) { j.erase("built_at"); }, false},
        {"built_at as number is its text", [](Json& j) { j["built_at"] = 20261201; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.built_at, "20261201"); }},
        {"published_at null", [](Json& j) { j["published_at"] = nullptr; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.published_at, ""); }},
        {"published_at missing", [](Json& j) { j.erase("published_at"); }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.published_at, ""); }},
        // mandatory
        {"mandatory true", [](Json& j) { j["mandatory"] = true; }, true,
         [](const UpdateManifest& m) { EXPECT_TRUE(m.mandatory); }},
        {"mandatory as string", [](Json& j) { j["mandatory"] = "true"; }, false},
        {"mandatory as number", [](Json& j) { j["mandatory"] = 1; }, false},
        {"mandatory missing", [](Json& j) { j.erase("mandatory"); }, true,
         [](const UpdateManifest& m) { EXPECT_FALSE(m.mandatory); }},
        // minimum_supported_version
        {"minimum version valid", [](Json& j) { j["minimum_supported_version"] = "1.0.0"; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.minimum_supported_version, "1.0.0"); }},
        {"minimum version empty", [](Json& j) { j["minimum_supported_version"] = ""; }, true},
        {"minimum version malformed", [](Json& j) { j["minimum_supported_version"] = "1.0"; }, false},
        // release_notes
        {"release notes trimmed", [](Json& j) { j["release_notes"] = {"  Новое \t", "\xC2\xA0Ещё\xE3\x80\x80"}; }, true,
         [](const UpdateManifest& m) { EXPECT_EQ(m.release_notes, (std::vector<std::string>{"Новое", "Ещё"})); }},
        {"release note of spaces only", [](Json& j) { j["release_notes"] = {"ok", "   "}; }, false},
        {"release note of a no-break space only", [](Json& j) { j["release_notes"] = {"\xC2\xA0"}; }, false},
        {"release note not a string", [](Json& j) { j["release_notes"] = {"ok", 5}; }, false},
        {"release notes not an array", [](Json& j) { j["release_notes"] = "ok"; }, false},
        {"release notes missing", [](Json& j) { j.erase("release_notes"); }, true,
         [](const UpdateManifest& m) { EXPECT_TRUE(m.release_notes.empty()); }},
        // others
        {"unknown members ignored", [](Json& j) { j["channel"] = "beta"; }, true},
    };
    return cases;
}

TEST(ParseManifest, AppliesEveryRule) {
    for (const auto& test_case : manifest_cases()) {
        SCOPED_TRACE(test_case.name);
        Json value = manifest_json("1.2.3", 1000, DIGEST);
        test_case.change(value);
        if (test_case.accepted) {
            // If parsing wrongly refuses the row, the exception leaves the test, so the later rows
            // are not run.
            const UpdateManifest manifest = parse_manifest(value);
            // Calling an empty std::function throws, so rows without a check stop at successful
            // parsing.
            if (test_case.check) test_case.check(manifest);
        } else {
            EXPECT_EQ(failure_code([&] { parse_manifest(value); }), UpdateErrorCode::ManifestInvalid);
        }
    }
}

TEST(ParseManifest, RefusesValuesThatAreNotObjects) {
    // These are all valid JSON values, so the refusal has to come from parse_manifest itself and
    // not from a JSON reader.
    for (const Json& value : {Json::array(), Json("text"), Json(nullptr), Json(5)}) {
        EXPECT_EQ(failure_code([&] { parse_manifest(value); }), UpdateErrorCode::ManifestInvalid) << value.dump();
    }
}

}  // namespace
}  // namespace bexlor::updates
