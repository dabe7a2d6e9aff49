/*
 * Exercises DesktopEntries in a temporary directory: writing an entry with its icons, removing
 * them, and syncing a whole set of profiles. Stub renderers replace real drawing; one returns its
 * arguments as text and the other counts calls, so icon files compare as plain strings and redraws
 * can be counted. The sync test puts two owners in one directory to show that neither touches the
 * other's files.
 */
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
    // The result is read back from the icon file, so a 256 pixel icon in #12AB34 starts with "256
    // #12AB34 ".
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        return std::to_string(size) + " " + std::string(color) + " " + std::string(text);
    }
};

const std::string ID = "0123456789abcdef0123456789abcdef";

TEST(DesktopEntryTest, EntryPassesTheValidatorAndStartsTheProfileThroughBexlor) {
    // Without the validator the whole test is skipped, including the checks that do not need it.
    const std::filesystem::path validator = test::find_program("desktop-file-validate");
    if (validator.empty()) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is missing";
    test::TempDir home;
    LabelRenderer renderer;
    const DesktopEntries entries(home.path(), "/opt/Tovane Browser/Bexlor", "/data/acc 1", renderer);
    // The name mixes quotes, a dollar sign, a percent sign and a line break. Only the line break
    // is expected to change, into a backslash and an n, since a raw one would end the Name line
    // early.
    entries.write({ID, "Работа \"1\" $HOME 100%\nвторая", "#12ab34", "РАБО"});

    const std::string text = test::read_file(entries.entry_path(ID));
    EXPECT_NE(text.find("Name=Работа \"1\" $HOME 100%\\nвторая\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"/opt/Tovane Browser/Bexlor\" --start-profile " + ID + "\n"), std::string::npos);
    EXPECT_NE(text.find("Icon=bexlor-" + ID + "\n"), std::string::npos);
    EXPECT_NE(text.find("StartupWMClass=" + profiles::linux_wm_class(ID) + "\n"), std::string::npos);
    // The colour comes out in upper case. The text matches the first eight letters and digits of
    // the name in upper case, skipping quotes, spaces and the dollar sign, and not the "РАБО"
    // passed in.
    EXPECT_EQ(test::read_file(entries.icon_path(ID, 256)), "256 #12AB34 РАБОТА1H");
    EXPECT_EQ(entries.entry_path(ID), home / ("applications/bexlor-" + ID + ".desktop"));
    EXPECT_EQ(entries.icon_path(ID, 48), home / ("icons/hicolor/48x48/apps/bexlor-" + ID + ".png"));

    const std::string command = "'" + validator.string() + "' '" + entries.entry_path(ID).string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "desktop-file-validate refused:\n" << text;

    // Renamed: rewritten in place; deleted: gone with its icons.
    entries.write({ID, "Новое имя", "#12ab34", "НОВО"});
    EXPECT_NE(test::read_file(entries.entry_path(ID)).find("Name=Новое имя\n"), std::string::npos);
    entries.remove(ID);
    EXPECT_FALSE(std::filesystem::exists(entries.entry_path(ID)));
    for (const int size : DESKTOP_ICON_SIZES) EXPECT_FALSE(std::filesystem::exists(entries.icon_path(ID, size)));
}

TEST(DesktopEntryTest, ExecQuotesWhatTheFormatReserves) {
    // The single backslash becomes two when quoted and four when doubled; the dollar sign and the
    // backtick each end up behind two.
    const std::string text = desktop_entry_text({ID, "", "", ""}, "/usr/bin/a\\b$c`d", "owner");
    // The argument is quoted with \ $ ` escaped, then every backslash doubled as a string value.
    EXPECT_NE(text.find("Exec=\"/usr/bin/a\\\\\\\\b\\\\$c\\\\`d\" --start-profile " + ID + "\n"), std::string::npos)
        << text;
    // An empty name must still give a Name line, so a default is used.
    EXPECT_NE(text.find("Name=Профиль\n"), std::string::npos);
}

/// Counts what is drawn, so a test sees which entries were rewritten.
class CountingRenderer final : public profiles::IconRenderer {
public:
    std::string render_png(int, std::string_view, std::string_view text) const override {
        ++drawn;
        return std::string(text);
    }
    // Mutable because render_png is const in the interface.
    mutable int drawn = 0;
};

TEST(DesktopEntryTest, SyncWritesMissingAndStaleEntriesAndRemovesOnlyThisOwnersLeftovers) {
    test::TempDir home;
    CountingRenderer renderer;
    const DesktopEntries mine(home.path(), "/usr/bin/Bexlor", "/data/accounts/a", renderer);
    // Same directory and executable as above; only the third argument tells the two owners apart.
    const DesktopEntries theirs(home.path(), "/usr/bin/Bexlor", "/data/accounts/b", renderer);
    const DesktopProfile kept{"kept", "Kept", "#112233", "K"};
    const DesktopProfile renamed{"renamed", "Old", "#112233", "O"};
    const DesktopProfile recoloured{"recoloured", "Paint", "#112233", "P"};
    const DesktopProfile iconless{"iconless", "Iconless", "#112233", "I"};
    const DesktopProfile gone{"gone", "Gone", "#112233", "G"};
    const DesktopProfile other{"other", "Other", "#112233", "X"};
    for (const auto& profile : {kept, renamed, recoloured, iconless, gone}) mine.write(profile);
    theirs.write(other);
    // One missing icon size is enough to make an otherwise unchanged profile stale.
    std::filesystem::remove(mine.icon_path("iconless", 128));
    // A file of someone else's that only looks like ours by name.
    test::write_file(home / "applications/bexlor-foreign.desktop", "[Desktop Entry]\nName=x\n");
    const DesktopProfile created{"created", "New", "#445566", "N"};
    // The setup writes drew icons too, so the count restarts here.
    renderer.drawn = 0;

    // The last element is a profile with every field empty; the counts below expect it to be
    // neither written nor reported as failed.
    const DesktopSyncReport report = mine.sync({kept, {"renamed", "New name", "#112233", "O"},
                                                {"recoloured", "Paint", "#ff0000", "P"}, iconless, created, {}});

    // The four are renamed, recoloured, iconless and created; kept is already in step.
    EXPECT_EQ(report.written, 4u);
    EXPECT_EQ(report.removed, 1u);
    EXPECT_EQ(report.failed, 0u);
    // A stale profile is redrawn in every size, even iconless, which lacked just one.
    EXPECT_EQ(renderer.drawn, 4 * static_cast<int>(std::size(DESKTOP_ICON_SIZES)));
    EXPECT_NE(test::read_file(mine.entry_path("renamed")).find("Name=New name\n"), std::string::npos);
    // The entry text itself carries the icon colour, so a new colour changes the entry as well as
    // the images.
    EXPECT_NE(test::read_file(mine.entry_path("recoloured")).find("#FF0000"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(mine.icon_path("iconless", 128)));
    EXPECT_TRUE(std::filesystem::exists(mine.entry_path("created")));
    EXPECT_FALSE(std::filesystem::exists(mine.entry_path("gone")));
    EXPECT_FALSE(std::filesystem::exists(mine.icon_path("gone", 48)));
    EXPECT_TRUE(std::filesystem::exists(theirs.entry_path("other")));
    EXPECT_TRUE(std::filesystem::exists(theirs.icon_path("other", 48)));
    EXPECT_TRUE(std::filesystem::exists(home / "applications/bexlor-foreign.desktop"));

    // In step: nothing is drawn or written again.
    renderer.drawn = 0;
    // The list now omits renamed, recoloured and iconless, but only writing and drawing are
    // checked here.
    const DesktopSyncReport again = mine.sync({kept, created});
    EXPECT_EQ(again.written, 0u);
    EXPECT_EQ(renderer.drawn, 0);
}

}  // namespace
}  // namespace bexlor::remote
