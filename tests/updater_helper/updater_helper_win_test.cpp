// TovaneUpdater run as it is shipped, with stand-ins for the installer, the program and the user.
#include <windows.h>

#include <gtest/gtest.h>

#include "../winshell/win_test_support.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using bexlor::platform::path_to_utf8;
using bexlor::platform::Process;
using bexlor::platform::ProcessOptions;

// Builds a private local application data tree for each test: the real helper and a stub named as
// the installer lie in updates/1.2.3, and another stub poses as Bexlor.exe. A stub that runs
// leaves a .calls file beside itself, which is how the tests learn what the helper started.
class UpdateHelper : public ::testing::Test {
protected:
    void SetUp() override {
        local_ = temp_.path() / "Local";
        version_dir_ = local_ / "Bexlor" / "updates" / "1.2.3";
        app_dir_ = local_ / "Programs" / "Bexlor";
        fs::create_directories(version_dir_);
        fs::create_directories(app_dir_);
        stub_ = bexlor::wintest::own_directory() / "updater_stub.exe";
        helper_ = version_dir_ / "TovaneUpdater.exe";
        // The helper is copied because its own location counts: the same binary started from the
        // program directory must exit with 2.
        fs::copy_file(bexlor::wintest::own_directory() / "TovaneUpdater.exe", helper_);
        installer_ = version_dir_ / "TovaneSetup-1.2.3.exe";
        fs::copy_file(stub_, installer_);
        app_ = app_dir_ / "Bexlor.exe";
        fs::copy_file(stub_, app_);
    }

    // Returns a list that passes every check. A pid of 0 stands for a program that has already
    // ended, so the helper has nothing to wait for. Digest and size are read from the installer at
    // the time of the call, so a later change to the file no longer matches them.
    std::vector<std::string> arguments(long pid = 0) {
        return {"--pid", std::to_string(pid ? pid : exited_pid()), "--installer", path_to_utf8(installer_), "--sha256",
                bexlor::wintest::sha256_of(installer_), "--size", std::to_string(fs::file_size(installer_)), "--app", path_to_utf8(app_)};
    }

    ProcessOptions options() {
        ProcessOptions options;
        // Points the helper at the temporary tree instead of the real user's local application
        // data.
        options.extra_environment["LOCALAPPDATA"] = path_to_utf8(local_);
        return options;
    }

    // Runs the helper to its end and returns its exit code; an empty path selects the copy in the
    // version directory.
    int run_helper(const std::vector<std::string>& args, const fs::path& helper = {}) {
        std::vector<std::string> argv{path_to_utf8(helper.empty() ? helper_ : helper)};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process::start(argv, options()).wait(std::chrono::seconds(90));
    }

    // The ID of a program that has already ended.
    long exited_pid() {
        // The temporary folder already exists, so the stub's wait is over at once and the process
        // ends by itself.
        auto process = Process::start({path_to_utf8(stub_), "--sleep-until", path_to_utf8(temp_.path())});
        process.wait(std::chrono::seconds(30));
        return process.pid();
    }

    // One line per run in the form "cwd|arguments", appended by the stub, so the number of
    // newlines is the number of runs.
    std::string calls(const fs::path& program) { return bexlor::wintest::read_text(program.string() + ".calls"); }

    bexlor::wintest::TempFolder temp_;
    fs::path local_, version_dir_, app_dir_, stub_, helper_, installer_, app_;
};

TEST_F(UpdateHelper, EveryFailedCheckExitsWithTwoAndRunsNothing) {
    // Same bytes and a valid name, so digest and size still match and only the directory is wrong.
    // The other decoys likewise differ from the good files in name or place alone.
    fs::path outside_installer = local_ / "Bexlor" / "TovaneSetup-1.2.3.exe";
    fs::copy_file(stub_, outside_installer);
    fs::path bad_name = version_dir_ / "TovaneSetup-1.2.exe";
    fs::copy_file(stub_, bad_name);
    fs::path other_app = app_dir_ / "Other.exe";
    fs::copy_file(stub_, other_app);
    fs::create_directories(local_ / "Programs" / "Elsewhere");
    fs::path app_elsewhere = local_ / "Programs" / "Elsewhere" / "Bexlor.exe";
    fs::copy_file(stub_, app_elsewhere);
    fs::path helper_in_program_dir = app_dir_ / "TovaneUpdater.exe";
    fs::copy_file(helper_, helper_in_program_dir);

    // Replaces the value that follows the option in an otherwise valid list; the option has to be
    // present.
    auto with = [&](const std::string& option, const std::string& value) {
        auto args = arguments();
        *(std::find(args.begin(), args.end(), option) + 1) = value;
        return args;
    };
    // The same digest value in capitals, which shows that the letter case alone leads to refusal.
    std::string upper = bexlor::wintest::sha256_of(installer_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        fs::path helper;
    };
    const std::vector<Case> cases = {
        {"helper outside the updates directory", arguments(), helper_in_program_dir},
        {"installer outside the updates directory", with("--installer", path_to_utf8(outside_installer)), {}},
        {"installer name", with("--installer", path_to_utf8(bad_name)), {}},
        {"installer missing", with("--installer", path_to_utf8(version_dir_ / "TovaneSetup-9.9.9.exe")), {}},
        {"upper-case digest", with("--sha256", upper), {}},
        {"size 0", with("--size", "0"), {}},
        {"app not Bexlor.exe", with("--app", path_to_utf8(other_app)), {}},
        {"app outside the application directory", with("--app", path_to_utf8(app_elsewhere)), {}},
        {"pid 0", with("--pid", "0"), {}},
        {"unknown option", [&] { auto a = arguments(); a.insert(a.end(), {"--x", "1"}); return a; }(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_helper(c.args, c.helper), 2) << c.what;
    }
    // Every possible target is a stub, so a missing .calls file proves that it was not started.
    for (const auto& program : {installer_, outside_installer, bad_name, app_, other_app, app_elsewhere}) {
        EXPECT_FALSE(fs::exists(program.string() + ".calls")) << path_to_utf8(program) << " was run";
    }
}

// The order matters: the digest is taken first, the helper starts waiting on a live process, the
// installer changes, and only then is the process released. Exit code 2 shows that a check made
// before the wait is not enough.
TEST_F(UpdateHelper, InstallerChangedWhileWaitingIsNotRun) {
    fs::path release = temp_.path() / "release";
    auto program = Process::start({path_to_utf8(stub_), "--sleep-until", path_to_utf8(release)});
    auto args = arguments(program.pid());
    auto helper_argv = std::vector<std::string>{path_to_utf8(helper_)};
    helper_argv.insert(helper_argv.end(), args.begin(), args.end());
    auto helper = Process::start(helper_argv, options());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(helper.poll()) << "the helper did not wait for the program";
    {
        // Opening for both reading and writing keeps the existing content, so one byte is
        // overwritten in place and the size stays the same. Only the digest can reveal the change.
        std::fstream file(installer_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x5a');
    }
    // The temporary stream creates the file the stub is polling for, which lets the awaited
    // program end.
    std::ofstream(release) << "go";
    EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(helper.wait(std::chrono::seconds(60)), 2);
    EXPECT_FALSE(fs::exists(installer_.string() + ".calls"));
    EXPECT_FALSE(fs::exists(app_.string() + ".calls"));
}

TEST_F(UpdateHelper, SuccessfulInstallerGetsTheSilentSwitchesAndTheProgramStarts) {
    EXPECT_EQ(run_helper(arguments()), 0);
    // The text from the first bar on leaves out the working directory. It must be the whole
    // remainder of the file, so a second run would also fail the comparison.
    EXPECT_EQ(calls(installer_).substr(calls(installer_).find('|')),
              "|/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SP-\n");
    // The program writes its record in its own time, possibly after the helper has ended, hence
    // the polling.
    ASSERT_TRUE(bexlor::test::wait_until([&] { return fs::exists(app_.string() + ".calls"); }, std::chrono::seconds(20)));
    std::string app_call = calls(app_);
    // Compares the directories themselves, so another spelling of the same path is accepted.
    EXPECT_TRUE(fs::equivalent(fs::path(app_call.substr(0, app_call.find('|'))), app_dir_)) << app_call;
    EXPECT_EQ(app_call.substr(app_call.find('|')), "|\n");
}

class FailedInstaller : public UpdateHelper, public ::testing::WithParamInterface<std::string> {};

TEST_P(FailedInstaller, AsksTheUserAndEndsWithTheInstallersCode) {
    const std::string choice = GetParam();
    // The stub reads this file and exits with 1, which the helper must pass on as its own exit
    // code.
    std::ofstream(installer_.string() + ".exitcode") << 1;
    fs::path seen = temp_.path() / "box.txt";
    // The answering process has to run before the helper, because run_helper blocks until the
    // helper ends. It looks for the box for up to 60 seconds and exits with 3 when none appears.
    auto user = Process::start({path_to_utf8(stub_), "--answer", choice, path_to_utf8(seen)});
    EXPECT_EQ(run_helper(arguments()), 1);
    EXPECT_EQ(user.wait(std::chrono::seconds(30)), 0) << "no message box was found";
    EXPECT_NE(bexlor::wintest::read_text(seen).find("Не удалось установить обновление Tovane автоматически."),
              std::string::npos);
    if (choice == "yes") {
        // The second newline marks the second run, the interactive one after the silent attempt.
        ASSERT_TRUE(bexlor::test::wait_until(
            [&] { return calls(installer_).find("\n", calls(installer_).find('\n') + 1) != std::string::npos; },
            std::chrono::seconds(20)));
        std::string all = calls(installer_);
        std::string second = all.substr(all.find('\n') + 1);
        EXPECT_EQ(second.substr(second.find('|')), "|\n") << "the interactive installer takes no argument";
    } else {
        // A run that must not happen gives no signal, so the test allows it half a second to leave
        // a trace.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string all = calls(installer_);
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
    }
    EXPECT_FALSE(fs::exists(app_.string() + ".calls"));
}

INSTANTIATE_TEST_SUITE_P(Answers, FailedInstaller, ::testing::Values("yes", "no"));

}  // namespace
