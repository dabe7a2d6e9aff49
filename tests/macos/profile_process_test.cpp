// Starting a profile application through `open`, finding its process, watching and stopping it.
#include <gtest/gtest.h>

#include "launch/launch_error.h"
#include "launch/macos_profile_app.h"
#include "launch/process_list.h"
#include "platform/process.h"
#include "stand_in_tools.h"
#include "test_support.h"

namespace bexlor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launch::MacOSProfileProcess;

TEST(ProcessRows, OddLinesAreSkipped) {
    // A row counts when it starts, after any blanks, with a positive decimal process ID that fits
    // the number type, then a blank and a command. The input breaks one of these conditions at a
    // time: no ID, letters inside it, no command, too many digits, a minus sign.
    const auto rows = launch::parse_process_rows(
        "  101 /Applications/App.app/Contents/MacOS/App --flag\n"
        "\n"
        "   \t \n"
        "nopid /usr/bin/thing\n"
        "12a3 /usr/bin/letters\n"
        "456\n"
        "789\t/path with  two  spaces  --x\r\n"
        "99999999999999999999999 /too/many/digits\n"
        "-5 /negative\n"
        "7 x");
    // Three rows remain. The tab after 789 separates as well as a space does, the carriage return
    // is cut off while the double spaces inside the command stay, and the last row counts without
    // a newline.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].pid, 101);
    EXPECT_EQ(rows[0].command, "/Applications/App.app/Contents/MacOS/App --flag");
    EXPECT_EQ(rows[1].pid, 789);
    EXPECT_EQ(rows[1].command, "/path with  two  spaces  --x");
    EXPECT_EQ(rows[2].pid, 7);
    EXPECT_EQ(rows[2].command, "x");
}

TEST(ProcessRows, MainAndBundleProcesses) {
    const fs::path bundle = "/p/Tovane Profile.app";
    const fs::path exe = bundle / "Contents/MacOS/Chromium";
    // The bundle's name holds a space, so the executable can't be found by cutting the command at
    // its first blank; the known path has to be compared with the start of the command.
    const auto rows = launch::parse_process_rows(
        "10 /p/Tovane Profile.app/Contents/MacOS/Chromium\n"
        "11 /p/Tovane Profile.app/Contents/MacOS/Chromium --user-data-dir=/d\n"
        "12 /p/Tovane Profile.app/Contents/MacOS/Chromium2 --x\n"
        "13 /p/Tovane Profile.app/Contents/Frameworks/Helper --type=renderer\n"
        "14 /other/Tovane Profile.app/Contents/MacOS/Chromium\n");
    // After the path the command must end (10) or go on with a blank (11). Row 12 shares the
    // prefix but names another executable, Chromium2.
    EXPECT_EQ(launch::main_process_ids(rows, exe), (std::set<long>{10, 11}));
    // Any executable inside the bundle counts here, so 12 and 13 join. Row 14 contains the bundle
    // path too, but not at the start of its command.
    EXPECT_EQ(launch::bundle_process_ids(rows, bundle), (std::set<long>{10, 11, 12, 13}));
}

class ProfileProcessTest : public ::testing::Test {
protected:
    // The tail is joined without a separator: arguments need a leading space, and a tail such as
    // "Helper" changes the executable's name instead.
    std::string row(long pid, const std::string& tail = "") const {
        return std::to_string(pid) + " " + app_.executable_path.string() + tail + "\n";
    }

    // Members are initialised in this order, and each later one builds on an earlier one: the
    // tools and the bundle path need the directory, the application needs the bundle path.
    TempDir temp_;
    StandInTools tools_{temp_ / "tools"};
    const fs::path bundle_ = temp_ / "profile/identity/macos/Tovane Profile.app";
    const launch::MacOSProfileApplication app_{bundle_, bundle_ / "Contents/MacOS/Chromium", "Работа",
                                               "com.example.profile.x"};
};

TEST_F(ProfileProcessTest, StartReturnsTheHighestNewMainProcess) {
    // Process 800 has the right executable and a higher ID than the expected 700, but it is listed
    // before `open` runs, so it must not be taken for the new one.
    tools_.set_process_table(row(800, " --user-data-dir=/old") + "1 /sbin/launchd\n");
    // Of the added rows, 650 and 700 are new main processes and the higher one wins. 950 runs
    // ChromiumHelper and 990 a helper in Frameworks, so their higher IDs don't count.
    tools_.set_rows_added_by_open(row(650) + row(700, " --new-window") + row(950, "Helper --type=gpu") +
                                  "990 " + bundle_.string() + "/Contents/Frameworks/Helper --type=renderer\n");
    const std::vector<std::string> arguments = {"--user-data-dir=/d with space", "--no-first-run", "chrome://newtab"};

    auto process = launch::launch_macos_profile_application(app_, arguments, tools_.runner(), 5s);

    EXPECT_EQ(process.pid(), 700);
    EXPECT_EQ(process.application().app_path, bundle_);
    const Call open = {"open", "-n", "-a", bundle_.string(), "--args", "--user-data-dir=/d with space",
                       "--no-first-run", "chrome://newtab"};
    // One `open` only, with each argument still its own element: the spaces in the bundle path and
    // in the data directory split nothing.
    EXPECT_EQ(tools_.calls_except_ps(), std::vector<Call>{open});
    const auto calls = tools_.calls();
    // At least a list before `open`, the `open` itself and a list after it. The first list must
    // come before the start, or old processes could not be told from new ones.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), (Call{"ps", "-axo", "pid=,command="}));
}

TEST_F(ProfileProcessTest, NoNewProcessWithinTheTimeOut) {
    // No rows are set for `open` to add, so it succeeds while the list keeps showing just the old
    // process 800.
    tools_.set_process_table(row(800));
    try {
        launch::launch_macos_profile_application(app_, {"chrome://newtab"}, tools_.runner(), 300ms);
        ADD_FAILURE() << "no error";
    } catch (const launch::LaunchError& error) {
        EXPECT_STREQ(error.what(), "macOS запустила профильное приложение, но процесс Chromium не был найден.");
    }
    const auto calls = tools_.calls();
    EXPECT_GE(calls.size(), 3u);   // the list was read again while waiting
    EXPECT_LE(calls.size(), 40u);  // about every 100 ms, not in a busy loop
}

TEST_F(ProfileProcessTest, FailingOpenOrPsIsAnError) {
    for (const char* tool : {"open", "ps"}) {
        SCOPED_TRACE(tool);
        // With `open` failing, the first process list still works and is empty; with `ps` failing,
        // that first list already ends the launch.
        tools_.fail(tool, 2);
        try {
            launch::launch_macos_profile_application(app_, {}, tools_.runner(), 300ms);
            ADD_FAILURE() << "no error";
        } catch (const launch::LaunchError& error) {
            // The message must name the tool right after the opening quotation mark and give its
            // exit status, so a failure can be traced to one of the two.
            EXPECT_NE(std::string(error.what()).find(std::string("«") + tool), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("кодом 2"), std::string::npos) << error.what();
        }
        tools_.heal(tool);
    }
}

TEST_F(ProfileProcessTest, PollAndWaitFollowTheProcessWithoutItsStatus) {
    auto child = platform::Process::start({"sleep", "30"});
    // The object gets only a process ID. The test holds the real child, so it alone can collect
    // the exit status.
    MacOSProfileProcess running(app_, child.pid(), tools_.runner());
    EXPECT_EQ(running.poll(), std::nullopt);
    EXPECT_EQ(running.returncode(), std::nullopt);
    try {
        running.wait(200ms);
        ADD_FAILURE() << "no time-out";
    } catch (const platform::ProcessTimeout& error) {
        EXPECT_NE(std::string(error.what()).find(app_.executable_path.string()), std::string::npos);
        // The 200 ms limit appears in the message in seconds.
        EXPECT_NE(std::string(error.what()).find("0.2"), std::string::npos);
    }

    child.kill();
    EXPECT_EQ(child.wait(5s), 128 + 9);  // reaped: the PID is gone
    // The wait above has to come first, since a killed child keeps its ID until its parent
    // collects it. The result is 0 and not 137, because the object sees that the process has gone
    // but not how it ended.
    EXPECT_EQ(running.poll(), 0);
    EXPECT_EQ(running.returncode(), 0);
    EXPECT_EQ(running.wait(1s), 0);
}

TEST_F(ProfileProcessTest, TerminateAndKillSignalEveryProcessOfTheBundleOnly) {
    // 15 is SIGTERM and 9 is SIGKILL.
    for (int signal_number : {15, 9}) {
        SCOPED_TRACE(signal_number);
        auto main_process = platform::Process::start({"sleep", "30"});
        auto helper = platform::Process::start({"sleep", "30"});
        auto stranger = platform::Process::start({"sleep", "30"});
        auto gone = platform::Process::start({"true"});
        // Once waited for, this process no longer exists, yet its row below stays in the list, as
        // when a process ends between listing and signalling. That must not keep the signal from
        // the others.
        gone.wait(5s);
        // The row with ID 0 carries the bundle path on purpose: a signal sent to process 0 reaches
        // the sender's whole process group, which would include this test.
        tools_.set_process_table(row(main_process.pid()) + std::to_string(helper.pid()) + " " + bundle_.string() +
                                 "/Contents/Frameworks/Helper --type=gpu\n" + row(gone.pid()) +
                                 std::to_string(stranger.pid()) + " /usr/bin/sleep 30\n" + "0 " + bundle_.string() +
                                 "\n");

        MacOSProfileProcess process(app_, main_process.pid(), tools_.runner());
        signal_number == 15 ? process.terminate() : process.kill();

        EXPECT_EQ(main_process.wait(5s), 128 + signal_number);
        EXPECT_EQ(helper.wait(5s), 128 + signal_number);
        // The stranger isn't in the bundle, so it must still be running and is ended by hand.
        EXPECT_EQ(stranger.poll(), std::nullopt);
        stranger.kill();
        stranger.wait(5s);
    }
}

}  // namespace
}  // namespace bexlor::test
