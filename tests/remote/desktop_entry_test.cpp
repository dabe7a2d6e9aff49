#include "remote/desktop_entry.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "profiles/profile_identity.h"
#include "test_support.h"

namespace bexlor::remote {
namespace {

/// Marks each icon with what it was asked to draw, so the test sees the right size and text.
class LabelRenderer final : public profiles::IconRenderer {
public:
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        return std::to_string(size) + " " + std::string(color) + " " + std::string(text);
    }
};

const std::string ID = "0123456789abcdef0123456789abcdef";

TEST(DesktopEntryTest, EntryPassesTheValidatorAndStartsTheProfileThroughBexlor) {
    const std::filesystem::path validator = test::find_program("desktop-file-validate");
    if (validator.empty()) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is missing";
    test::TempDir home;
    LabelRenderer renderer;
    const DesktopEntries entries(home.path(), "/opt/Tovane Browser/Bexlor", renderer);
    entries.write(ID, "Работа \"1\" $HOME 100%\nвторая", "#12ab34", "РАБО");

    const std::string text = test::read_file(entries.entry_path(ID));
    EXPECT_NE(text.find("Name=Работа \"1\" $HOME 100%\\nвторая\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"/opt/Tovane Browser/Bexlor\" --start-profile " + ID + "\n"), std::string::npos);
    EXPECT_NE(text.find("Icon=bexlor-" + ID + "\n"), std::string::npos);
    EXPECT_NE(text.find("StartupWMClass=" + profiles::linux_wm_class(ID) + "\n"), std::string::npos);
    EXPECT_EQ(test::read_file(entries.icon_path(ID, 256)), "256 #12AB34 РАБОТА1H");
    EXPECT_EQ(entries.entry_path(ID), home / ("applications/bexlor-" + ID + ".desktop"));
    EXPECT_EQ(entries.icon_path(ID, 48), home / ("icons/hicolor/48x48/apps/bexlor-" + ID + ".png"));

    const std::string command = "'" + validator.string() + "' '" + entries.entry_path(ID).string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "desktop-file-validate refused:\n" << text;

    // Renamed: rewritten in place; deleted: gone with its icons.
    entries.write(ID, "Новое имя", "#12ab34", "НОВО");
    EXPECT_NE(test::read_file(entries.entry_path(ID)).find("Name=Новое имя\n"), std::string::npos);
    entries.remove(ID);
    EXPECT_FALSE(std::filesystem::exists(entries.entry_path(ID)));
    for (const int size : DESKTOP_ICON_SIZES) EXPECT_FALSE(std::filesystem::exists(entries.icon_path(ID, size)));
}

TEST(DesktopEntryTest, ExecQuotesWhatTheFormatReserves) {
    const std::string text = desktop_entry_text("", "/usr/bin/a\\b$c`d", ID);
    // The argument is quoted with \ $ ` escaped, then every backslash doubled as a string value.
    EXPECT_NE(text.find("Exec=\"/usr/bin/a\\\\\\\\b\\\\$c\\\\`d\" --start-profile " + ID + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Name=Профиль\n"), std::string::npos);
}

}  // namespace
}  // namespace bexlor::remote
