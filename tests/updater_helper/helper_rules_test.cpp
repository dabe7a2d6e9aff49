// The update helper's command-line rules; pure, so they run on every system.
#include <gtest/gtest.h>

#include <algorithm>

#include "updater_helper/helper_rules.h"

namespace tovane_updater {
namespace {

// Sixty-four lower-case letters, the shape is_sha256_digest accepts, so a refused list below fails
// for some other argument.
const std::string DIGEST(64, 'a');

// The complete list as option and value pairs. The tests change it by position: index 1 holds the
// value of --pid and index 7 the value of --size, so a new option belongs at the end.
std::vector<std::string> full() {
    return {"--pid", "42", "--installer", "C:\\x\\TovaneSetup-1.2.3.exe", "--sha256", DIGEST, "--size", "100",
            "--app", "C:\\y\\Bexlor.exe"};
}

TEST(HelperArguments, AllFiveOptionsParse) {
    auto options = parse_helper_arguments(full());
    ASSERT_TRUE(options);
    EXPECT_EQ(options->pid, 42);
    EXPECT_EQ(options->installer, "C:\\x\\TovaneSetup-1.2.3.exe");
    EXPECT_EQ(options->sha256, DIGEST);
    EXPECT_EQ(options->size, 100);
    EXPECT_EQ(options->app, "C:\\y\\Bexlor.exe");
}

TEST(HelperArguments, AnythingElseIsRefused) {
    // Erases the option together with its value, so the rest stays paired and only the absence is
    // tested. The option must occur in full(), since nothing checks the result of find.
    auto without = [](const std::string& option) {
        auto args = full();
        auto at = std::find(args.begin(), args.end(), option);
        args.erase(at, at + 2);
        return args;
    };
    auto with = [](std::size_t index, const std::string& value) {
        auto args = full();
        args[index] = value;
        return args;
    };
    // extra is a complete list plus a well-formed but unknown pair; dangling is a complete list
    // followed by an option name that has no value.
    auto extra = full();
    extra.insert(extra.end(), {"--help", "x"});
    auto dangling = full();
    dangling.push_back("--pid");
    const std::vector<std::vector<std::string>> refused = {
        {},           without("--pid"),  without("--app"),  without("--sha256"), extra, dangling,
        with(1, "4x2"), with(1, ""),     with(7, "1.5"),    with(7, "ten"),
    };
    for (const auto& args : refused) EXPECT_FALSE(parse_helper_arguments(args)) << ::testing::PrintToString(args);
}

TEST(HelperRules, InstallerNamesAndDigests) {
    for (const char* good : {"TovaneSetup-1.2.3.exe", "TovaneSetup-10.0.2024.exe"}) EXPECT_TRUE(is_installer_name(good));
    // Each name breaks one rule: exactly three numeric parts, none of them empty, exact letter
    // case, and nothing before or after the pattern.
    for (const char* bad : {"TovaneSetup-1.2.exe", "TovaneSetup-1.2.3.4.exe", "tovanesetup-1.2.3.exe",
                            "TovaneSetup-1.2.3.EXE", "TovaneSetup-1..3.exe", "TovaneSetup-1.2.3.exe.txt",
                            "xTovaneSetup-1.2.3.exe", "TovaneSetup-1.2.a.exe", "TovaneSetup-.1.2.exe"}) {
        EXPECT_FALSE(is_installer_name(bad)) << bad;
    }
    EXPECT_TRUE(is_sha256_digest(std::string(64, 'f')));
    EXPECT_FALSE(is_sha256_digest(std::string(64, 'F')));
    EXPECT_FALSE(is_sha256_digest(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_digest(std::string(65, 'a')));
    EXPECT_FALSE(is_sha256_digest(std::string(63, 'a') + "g"));
}

TEST(HelperRules, SilentSwitchesInOrder) {
    // Vector equality compares positions too, so reordering the switches fails here.
    EXPECT_EQ(silent_installer_switches(),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/SP-"}));
}

}  // namespace
}  // namespace tovane_updater
