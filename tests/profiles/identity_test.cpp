#include "profiles/profile_identity.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;

TEST(ProfileIdentity, ColourRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"#12ab34", "#12AB34"}, {"  #A1B2C3 ", "#A1B2C3"}, {"12AB34", DEFAULT_PROFILE_COLOR},
        {"#12AB3", DEFAULT_PROFILE_COLOR}, {"", DEFAULT_PROFILE_COLOR}, {"#12AB34F", DEFAULT_PROFILE_COLOR},
        {"#GGGGGG", DEFAULT_PROFILE_COLOR},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(normalize_profile_color(value), expected) << value;
}

TEST(ProfileIdentity, IconTextKeepsLettersAndNumbersOfAnyScript) {
    const std::pair<std::string, std::string> cases[] = {
        {"Мой профиль 2", "МОЙПРОФИ"},
        {"ab", "AB"},
        {"  x-1 ", "X1"},
        {"!!! ... ???", "B"},
        {"", "B"},
        {"日本 語", "日本語"},
        {"½ Ⅻ 3", "½Ⅻ3"},            // No and Nl count as numbers
        {"straße", "STRASSE"},         // full Unicode upper-casing
        {"a\x01" "b\0c", "AB"},        // control characters are dropped
        {"x\xff\xfey", "XY"},          // invalid UTF-8 is skipped
        {"abcdefghijk", "ABCDEFGH"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(default_icon_text(name), expected) << name;
    EXPECT_EQ(default_icon_text(std::string("a\0b", 3)), "AB");
    EXPECT_EQ(normalize_icon_text("value", "Name"), "NAME");
    EXPECT_EQ(normalize_icon_text("value", "   "), "VALUE");
    EXPECT_EQ(normalize_icon_text("", ""), "B");
}

TEST(ProfileIdentity, DisplayTextBreaksAfterFourCharacters) {
    EXPECT_EQ(format_icon_text("Мой профиль 2"), "МОЙП\nРОФИ");
    EXPECT_EQ(format_icon_text("abcd"), "ABCD");
    EXPECT_EQ(format_icon_text("abcde"), "ABCD\nE");
    EXPECT_EQ(format_icon_text("ßßßßß"), "SSSS\nSSSS");
    EXPECT_EQ(format_icon_text(""), "B");
}

TEST(ProfileIdentity, DerivedNames) {
    const std::string standard = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(chrome_user_data_name(standard).size(), 38U);
    EXPECT_EQ(chrome_browser_suffix(standard).size(), 40U);
    EXPECT_EQ(build_browser_app_id(standard, "Google Chrome").size(), 46U);

    EXPECT_EQ(chrome_user_data_name("0123abcd-ef"), "Bexlor0123abcdef");
    EXPECT_EQ(chrome_browser_suffix("0123abcd-ef"), "BexlorI70123abcdef");
    EXPECT_EQ(build_windows_app_id("0123abcd-ef"), "Bexlor.Browser.Profile.0123abcd-ef");
    EXPECT_EQ(build_browser_app_id("0123abcd-ef", "Microsoft Edge"), "MSEdgeBexlorI70123abcdef");
    EXPECT_EQ(build_browser_app_id("0123abcd-ef", "Google Chrome"), "ChromeBexlorI70123abcdef");
    EXPECT_EQ(build_browser_app_id("0123abcd-ef", "Chromium"), "ChromeBexlorI70123abcdef");

    EXPECT_EQ(build_windows_app_id(""), "Bexlor.Browser.Profile.profile");
    EXPECT_EQ(build_windows_app_id("../ /"), "Bexlor.Browser.Profile...");
    EXPECT_EQ(chrome_user_data_name("--"), "BexlorProfile");
    EXPECT_EQ(chrome_browser_suffix(""), "BexlorI7Profile");
    EXPECT_EQ(build_windows_app_id(std::string(300, 'a')).size(), 128U);
    EXPECT_EQ(chrome_user_data_name(std::string(300, 'a')).size(), 54U);
    EXPECT_EQ(build_browser_app_id(std::string(300, 'a'), "Edge").size(), 60U);
}

/// Stands in for the painter where only the file handling is under test.
class FixedRenderer final : public IconRenderer {
public:
    explicit FixedRenderer(bool fail) : fail_(fail) {}
    std::string render_png(int size, std::string_view, std::string_view) const override {
        if (fail_ && size == 256) throw IconError("Не удалось сгенерировать PNG для иконки.");
        return "png" + std::to_string(size);
    }

private:
    bool fail_;
};

TEST(ProfileIdentity, FailedRenderingKeepsThePreviousIconFile) {
    bexlor::test::TempDir dir;
    nlohmann::ordered_json profile = {{"id", "p"}, {"name", "A"}};
    const fs::path icon = ensure_profile_identity(profile, dir.path(), FixedRenderer(false)).icon_path;
    const std::string before = bexlor::test::read_file(icon);
    EXPECT_EQ(before.substr(118), "png16png24png32png48png64png128png256");
    try {
        ensure_profile_identity(profile, dir.path(), FixedRenderer(true), true);
        ADD_FAILURE() << "no failure";
    } catch (const IconError& error) {
        EXPECT_STREQ(error.what(), "Не удалось сгенерировать PNG для иконки.");
    }
    EXPECT_EQ(bexlor::test::read_file(icon), before);
    EXPECT_FALSE(fs::exists(dir / "identity" / "profile.tmp"));
}

}  // namespace
}  // namespace bexlor::profiles
