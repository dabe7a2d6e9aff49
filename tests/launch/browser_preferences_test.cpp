/*
 * Checks that a browser profile's Default/Preferences file gets the WebRTC policy
 * disable_non_proxied_udp while the rest of its content survives. The tests prepare a file in a
 * temporary data folder, call protect_browser_preferences and compare the exact text afterwards.
 * Content that cannot be merged into must be moved to a Preferences.invalid file and a fresh one
 * written. When the file cannot be replaced, the call must throw a LaunchError and leave the
 * folder as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "launch/browser_preferences.h"
#include "launch/launch_error.h"
#include "test_support.h"

using namespace bexlor;
namespace fs = std::filesystem;

namespace {

// The complete file expected when there is nothing to merge with; comparisons are exact, so its
// spacing matters too.
const std::string PROTECTED = R"({"webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})";

TEST(BrowserPreferences, MergeKeepsEverythingElse) {
    struct Case {
        const char* name;
        const char* before;  // null: no file; "-": not even Default/
        std::string after;
        const char* set_aside = nullptr;  // what Preferences.invalid holds afterwards
    };
    // The merge is judged on text: 2.50 keeps its zero, and a letter written directly and as an
    // escape keep both forms. Only a webrtc member at the top level is changed, so the one inside
    // "z" stays 1. A missing member is added at the end, an existing one is changed in place, and
    // duplicates are all changed, because JSON readers differ on which of them counts.
    const Case cases[] = {
        {"no Default folder", "-", PROTECTED},
        {"no file", nullptr, PROTECTED},
        {"empty object", "{}", PROTECTED},
        {"other members keep their text and order",
         R"({"zeta":[1,2.50,"ü\u00fc"],"browser":{"window_placement":{"bottom":900}},"alpha":null})",
         R"({"zeta":[1,2.50,"ü\u00fc"],"browser":{"window_placement":{"bottom":900}},"alpha":null,)"
         R"("webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})"},
        {"the browser's own webrtc members stay",
         R"({"a":1,"webrtc":{"multiple_routes_enabled":false,"ip_handling_policy":"default"},"z":{"webrtc":1}})",
         R"({"a":1,"webrtc":{"multiple_routes_enabled":false,"ip_handling_policy":"disable_non_proxied_udp"},)"
         R"("z":{"webrtc":1}})"},
        {"webrtc that is not an object", "{ \"webrtc\" : \"off\" , \"b\" : true }\n",
         "{ \"webrtc\" : " + std::string(R"({"ip_handling_policy":"disable_non_proxied_udp"})") + ", \"b\" : true }\n"},
        {"every duplicate of the member", R"({"webrtc":{},"webrtc":[]})",
         R"({"webrtc":{"ip_handling_policy":"disable_non_proxied_udp"},)"
         R"("webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})"},
        {"a number beyond 64 bits is still JSON", R"({"n":123456789012345678901234567890,"b":[1]})",
         R"({"n":1.2345678901234568e+29,"b":[1],"webrtc":{"ip_handling_policy":"disable_non_proxied_udp"}})"},
        {"not JSON is set aside", "{\"a\":1,", PROTECTED, "{\"a\":1,"},
        {"a number out of range is set aside", R"({"n":1e400})", PROTECTED, R"({"n":1e400})"},
        {"a JSON array is set aside", "[{\"webrtc\":{}}]", PROTECTED, "[{\"webrtc\":{}}]"},
        {"truncated UTF-8 is set aside", "{\"a\":\"\xc3\"}", PROTECTED, "{\"a\":\"\xc3\"}"},
        {"an empty file is set aside", "", PROTECTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir data;
        const fs::path file = launch::browser_preferences_path(data.path());
        EXPECT_EQ(file, data.path() / "Default/Preferences");
        // Null makes the Default folder without a file, "-" makes nothing, and any other text,
        // even an empty one, becomes the file's content.
        if (c.before == nullptr) {
            fs::create_directories(file.parent_path());
        } else if (std::string_view(c.before) != "-") {
            test::write_file(file, c.before);
        }
        launch::protect_browser_preferences(data.path());
        EXPECT_EQ(test::read_file(file), c.after);
        // Guards the table as well: an expected text that is not valid JSON would be caught here.
        EXPECT_TRUE(nlohmann::ordered_json::accept(test::read_file(file)));
        // Tests the pointer, not the text, so the empty file with "" still expects a
        // Preferences.invalid, which is then empty.
        if (c.set_aside) {
            EXPECT_EQ(test::read_file(data.path() / "Default/Preferences.invalid"), c.set_aside);
        } else {
            EXPECT_FALSE(fs::exists(data.path() / "Default/Preferences.invalid"));
        }
    }
}

TEST(BrowserPreferences, ProtectedFileIsLeftAlone) {
    test::TempDir data;
    const fs::path file = launch::browser_preferences_path(data.path());
    // The spaces after the colons and the extra member would show any reformatting of a file that
    // already has the policy.
    const std::string text = "{\"webrtc\": {\"ip_handling_policy\": \"disable_non_proxied_udp\", \"x\": 1}, \"b\": 2}";
    test::write_file(file, text);
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    launch::protect_browser_preferences(data.path());
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Writing a new file and renaming it over the old one would give another inode even if the
    // text were the same.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
    EXPECT_EQ(test::read_file(file), text);
}

TEST(BrowserPreferences, EarlierSetAsideFilesAreKept) {
    test::TempDir data;
    const fs::path file = launch::browser_preferences_path(data.path());
    // The plain name and the suffix .1 are both taken, so the next file set aside has to get .2
    // and overwrite neither.
    test::write_file(data.path() / "Default/Preferences.invalid", "first");
    test::write_file(data.path() / "Default/Preferences.invalid.1", "second");
    test::write_file(file, "third");
    launch::protect_browser_preferences(data.path());
    EXPECT_EQ(test::read_file(data.path() / "Default/Preferences.invalid"), "first");
    EXPECT_EQ(test::read_file(data.path() / "Default/Preferences.invalid.1"), "second");
    EXPECT_EQ(test::read_file(data.path() / "Default/Preferences.invalid.2"), "third");
    EXPECT_EQ(test::read_file(file), PROTECTED);
}

// The profile must not start when the protection cannot be written, and nothing may be lost.
TEST(BrowserPreferences, UnreadableOrReadOnlyFileStopsWithAClearMessage) {
    struct Case {
        const char* name;
        std::string before;
        bool read_only;
        bool directory;
        const char* reason;
    };
    // The second case would be set aside if it were writable; being read-only must win, so it
    // stays where it is. The third is a folder, which can be neither read nor replaced as a file.
    const Case cases[] = {
        {"read-only without the member", R"({"a":1})", true, false, "доступен только для чтения"},
        {"read-only and not JSON", "garbage", true, false, "доступен только для чтения"},
        {"a folder in the file's place", "", false, true, "не является файлом"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir data;
        const fs::path file = launch::browser_preferences_path(data.path());
        if (c.directory) {
            // Writing a file below the Preferences path turns that path itself into a folder with
            // something in it to lose.
            test::write_file(file / "kept", "kept");
        } else {
            test::write_file(file, c.before);
        }
        if (c.read_only) fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
        try {
            launch::protect_browser_preferences(data.path());
            ADD_FAILURE() << "no failure";
        } catch (const launch::LaunchError& e) {
            const std::string message = e.what();
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix. The reason and the full path may stand anywhere after it.
            EXPECT_EQ(message.rfind("Не удалось подготовить профиль: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_NE(message.find(file.string()), std::string::npos) << message;
        }
        if (c.directory) {
            EXPECT_EQ(test::read_file(file / "kept"), "kept");
        } else {
            EXPECT_EQ(test::read_file(file), c.before);
        }
        // Default must hold one entry, the original; a set-aside copy or a forgotten temporary
        // file would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
            << "nothing set aside, no temporary file left";
    }
    // A read-only file that already holds the member is fine as it is.
    test::TempDir data;
    // The policy is already there, so nothing has to be written and the missing write permission
    // must not matter.
    const fs::path file = launch::browser_preferences_path(data.path());
    test::write_file(file, PROTECTED);
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_NO_THROW(launch::protect_browser_preferences(data.path()));
}

}  // namespace
