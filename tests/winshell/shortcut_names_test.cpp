// File-name and argument rules of the profile shortcuts; pure, so they run on every system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winshell/hresult_text.h"
#include "winshell/shortcut_names.h"

namespace bexlor::winshell {
namespace {

// Pins down how a profile's name and identifier turn into shortcut file names, how arguments are
// joined into one string and how a failed shell call is worded. Inputs are paired with the exact
// text expected, so a change of format shows as a failed comparison. The Start menu name comes
// from the identifier alone, while the desktop name joins the cleaned profile name with the first
// eight characters of the identifier. That bracketed part is then what ties a desktop file to its
// profile after a rename.
struct NameCase {
    const char* what;
    std::string name;
    std::string id;
    std::string start_menu;
    std::string desktop;
};

TEST(ShortcutNames, FollowTheFileNameRules) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::string eighty(80, 'x');
    // The limit of 55 counts characters, not bytes: Ж takes two bytes in UTF-8, yet 54 x still fit
    // after it. Trimming comes before the cut, so 54 x, a space and "yz" are cut right after the
    // space, which stays and gives two spaces before the bracket.
    const std::vector<NameCase> cases = {
        {"uuid identifier", "Work", hex, "Tovane-" + hex + ".lnk", "Tovane - Work [01234567].lnk"},
        {"no ASCII letter or digit", "Work", "-_ё-", "Tovane-profile.lnk", "Tovane - Work [profile].lnk"},
        {"empty identifier", "Work", "", "Tovane-profile.lnk", "Tovane - Work [profile].lnk"},
        {"identifier cut to 48", "A", std::string(60, 'a'), "Tovane-" + std::string(48, 'a') + ".lnk",
         "Tovane - A [aaaaaaaa].lnk"},
        {"forbidden characters", "a<b>c:d\"e/f\\g|h?i*j", "id", "Tovane-id.lnk",
         "Tovane - a b c d e f g h i j [id].lnk"},
        {"only forbidden characters", " <>:\"/\\|?* ", "id", "Tovane-id.lnk", "Tovane - Профиль [id].lnk"},
        {"white space collapsed", "\t Мой \u00a0\u3000 профиль\n", "id", "Tovane-id.lnk",
         "Tovane - Мой профиль [id].lnk"},
        {"80 characters cut to 55", eighty, "id", "Tovane-id.lnk", "Tovane - " + std::string(55, 'x') + " [id].lnk"},
        {"cut right after a space keeps it", std::string(54, 'x') + " yz", "id", "Tovane-id.lnk",
         "Tovane - " + std::string(54, 'x') + "  [id].lnk"},
        {"Cyrillic counted by characters", std::string() + "Ж" + std::string(60, 'x'), "id", "Tovane-id.lnk",
         "Tovane - Ж" + std::string(54, 'x') + " [id].lnk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut_filename(c.name, c.id), c.start_menu) << c.what;
        EXPECT_EQ(desktop_shortcut_filename(c.name, c.id), c.desktop) << c.what;
    }
}

// A rename leaves the Start menu file where it is, but gives the desktop shortcut a new path, so
// the old desktop file has to be found and removed.
TEST(ShortcutNames, StartMenuNameIgnoresTheProfileName) {
    EXPECT_EQ(shortcut_filename("Old", "abc"), shortcut_filename("New name", "abc"));
    EXPECT_NE(desktop_shortcut_filename("Old", "abc"), desktop_shortcut_filename("New name", "abc"));
}

TEST(ShortcutNames, DesktopShortcutsOfAProfileUnderAnyNameAndEitherPrefix) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string filename;
        bool matches;
    };
    // Prefix, a name that is not blank, all eight digits and the ending must fit together. The
    // file name holds no more of the identifier than those digits, so a match alone does not prove
    // which profile the file belongs to.
    const std::vector<Case> cases = {
        {desktop_shortcut_filename("Рабочий", id), true},
        {desktop_shortcut_filename("Renamed since", id), true},
        {"Bexlor - Рабочий [01234567].lnk", true},
        {desktop_shortcut_filename("Рабочий", "fedcba9876543210fedcba9876543210"), false},
        {"Tovane - x [01234567].lnk", true},
        {"Tovane -  [01234567].lnk", false},
        {"Other - Рабочий [01234567].lnk", false},
        {"Tovane - Рабочий [01234567].lnk.bak", false},
        {"Tovane - Рабочий [0123456].lnk", false},
    };
    for (const auto& c : cases) EXPECT_EQ(named_like_desktop_shortcut(c.filename, id), c.matches) << c.filename;
    // The comparison includes the order: the current prefix first, then the earlier one.
    EXPECT_EQ(start_menu_shortcut_filenames(id),
              (std::vector<std::string>{"Tovane-" + id + ".lnk", "Bexlor-" + id + ".lnk"}));
}

TEST(ShortcutArguments, QuoteOnlyArgumentsWithWhiteSpace) {
    // The quotes go round the whole argument, switch name included, and backslashes stay single.
    EXPECT_EQ(shortcut_argument_string({"--user-data-dir=C:\\Users\\Anna Maria\\Bexlor\\x", "--no-first-run",
                                        "--proxy-server=http://127.0.0.1:4242", "chrome://newtab"}),
              "\"--user-data-dir=C:\\Users\\Anna Maria\\Bexlor\\x\" --no-first-run "
              "--proxy-server=http://127.0.0.1:4242 chrome://newtab");
    EXPECT_EQ(shortcut_argument_string({"a\tb", "c"}), "\"a\tb\" c");
    EXPECT_EQ(shortcut_argument_string({}), "");
}

TEST(ShellErrors, CarryTheOperationAndEightUpperCaseHexDigits) {
    // The number may arrive negative or positive depending on the width of long, and both must
    // print as 32 bits: -2147024894 is 0x80070002.
    EXPECT_EQ(hresult_text("IShellLinkW.SetPath", static_cast<long>(0x80070005u)), "IShellLinkW.SetPath: 0x80070005");
    EXPECT_EQ(hresult_text("IPersistFile.Save", -2147024894L), "IPersistFile.Save: 0x80070002");
    EXPECT_EQ(hresult_text("x", 0x1aL), "x: 0x0000001A");
}

}  // namespace
}  // namespace bexlor::winshell
