/*
 * Checks how an installed browser is found, how its data directory and command line are prepared,
 * and how a running session ends together with its proxy agent. The early tests call the launch
 * functions directly on temporary trees of fake executables. The session tests put shell and sleep
 * processes in place of browser and agent, then kill one side and watch what polling and
 * termination do to the other. The last tests launch a real Chromium through a wrapper script that
 * records its command line, with the fixture supplying the upstream proxy. Process checks rely on
 * POSIX signals, and the environment is changed only through scoped objects, so one test does not
 * disturb the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include <fstream>
#include <map>

#include "launch/native_browser.h"
#include "fixed_icon_renderer.h"
#include "launch_fixture.h"
#include "http_server.h"
#include "test_support.h"
#include "wait_until.h"
#include "xvfb_display.h"

using namespace bexlor;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

void make_executable(const fs::path& path, const std::string& script = "#!/bin/sh\nexit 0\n") {
    test::write_file(path, script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Each case plants empty scripts in a temporary tree and points all four environment variables
// into it. PATH is replaced, not extended, so a browser installed on the machine running the test
// cannot change the outcome. The table fixes two orders at once: place outranks brand (Edge in
// local app data beats Chrome in program files), while Chrome wins within one place.
TEST(FindBrowser, CandidatesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // relative to the fake root: local/, program/, x86/, bin/
        bool local_set;
        const char* expected_name;       // empty: not found
        const char* expected_path;
    };
    const Case cases[] = {
        {"program files when local app data is unset", {"program/Google/Chrome/Application/chrome.exe"}, false,
         "Google Chrome", "program/Google/Chrome/Application/chrome.exe"},
        {"chrome before edge in local app data",
         {"local/Google/Chrome/Application/chrome.exe", "local/Microsoft/Edge/Application/msedge.exe"}, true,
         "Google Chrome", "local/Google/Chrome/Application/chrome.exe"},
        {"edge in local app data before chrome in program files",
         {"local/Microsoft/Edge/Application/msedge.exe", "program/Google/Chrome/Application/chrome.exe"}, true,
         "Microsoft Edge", "local/Microsoft/Edge/Application/msedge.exe"},
        {"x86 program files last of the installed places", {"x86/Microsoft/Edge/Application/msedge.exe"}, true,
         "Microsoft Edge", "x86/Microsoft/Edge/Application/msedge.exe"},
        {"windows names on the search path first", {"bin/msedge.exe", "bin/chromium"}, true, "Microsoft Edge",
         "bin/msedge.exe"},
        {"linux chrome before chromium", {"bin/chromium", "bin/google-chrome-stable"}, true, "Google Chrome",
         "bin/google-chrome-stable"},
        {"chromium on the search path", {"bin/chromium-browser"}, true, "Chromium", "bin/chromium-browser"},
        {"edge on linux", {"bin/microsoft-edge"}, true, "Microsoft Edge", "bin/microsoft-edge"},
        {"nothing installed", {}, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps files planted by earlier cases from being found.
        test::TempDir root;
        for (const auto& file : c.files) make_executable(root / file);
        // Made even when the case plants nothing there, so PATH names an existing directory and
        // "nothing installed" means an empty one.
        fs::create_directories(root / "bin");
        test::ScopedEnv local("LOCALAPPDATA", c.local_set ? (root / "local").c_str() : nullptr);
        test::ScopedEnv program("PROGRAMFILES", (root / "program").c_str());
        test::ScopedEnv x86("PROGRAMFILES(X86)", (root / "x86").c_str());
        test::ScopedEnv path("PATH", (root / "bin").c_str());
        // An empty expected name marks the case in which the search must throw. Only LaunchError
        // is caught, so an exception of another type escapes and fails the test.
        if (*c.expected_name == '\0') {
            try {
                launch::find_browser();
                ADD_FAILURE() << "found a browser in an empty tree";
            } catch (const launch::LaunchError& e) {
                EXPECT_STREQ(e.what(), "Google Chrome или Microsoft Edge не найден.");
            }
            continue;
        }
        auto found = launch::find_browser();
        EXPECT_EQ(found.display_name, c.expected_name);
        EXPECT_EQ(found.path, root / c.expected_path);
    }
}

// Three states are checked in turn: only the old directory exists and is moved, both exist and
// nothing is moved, neither exists and a new one is made. The middle step depends on the first,
// which left the new directory in place.
TEST(PrepareDataDirectory, LegacyDirectoryMovesIntoPlaceOnlyWhenTheNewOneIsMissing) {
    test::TempDir root;
    json profile{{"id", "0123abcd-ef"}};
    const fs::path profile_dir = root / "p";
    test::write_file(profile_dir / "native_chrome/Default/Cookies", "cookie jar");
    auto data_dir = launch::prepare_chrome_data_directory(profile, profile_dir);
    // The dash is dropped from the id: "0123abcd-ef" gives "Bexlor0123abcdef".
    EXPECT_EQ(data_dir, profile_dir / "Bexlor0123abcdef");
    EXPECT_EQ(test::read_file(data_dir / "Default/Cookies"), "cookie jar");
    EXPECT_FALSE(fs::exists(profile_dir / "native_chrome"));

    test::write_file(profile_dir / "native_chrome/old", "legacy");
    EXPECT_EQ(launch::prepare_chrome_data_directory(profile, profile_dir), data_dir);
    EXPECT_EQ(test::read_file(profile_dir / "native_chrome/old"), "legacy") << "both exist: neither is touched";
    EXPECT_FALSE(fs::exists(data_dir / "old"));

    // The parent "q" does not exist yet either, so the function has to create the whole path.
    auto fresh = launch::prepare_chrome_data_directory(json{{"id", "abc"}}, root / "q");
    EXPECT_TRUE(fs::is_directory(fresh));
}

// The window-name and window-class switches sit just before the start page on Linux only;
// removed here, so the rest reads the same on every system.
std::vector<std::string> without_window_name(std::vector<std::string> args) {
#ifdef __linux__
    // The function returns a value, so the ASSERT macros, which return void, cannot be used here.
    // EXPECT_GE reports a short list and the following condition keeps the indexing in range.
    EXPECT_GE(args.size(), 3u);
    if (args.size() >= 3) {
        EXPECT_EQ(args[args.size() - 3], "--window-name=Работа 1");
        EXPECT_EQ(args[args.size() - 2], "--class=Bexlor-abc");
        // The range excludes its end, so this removes the two switches at positions size-3 and
        // size-2 and leaves the start page as the last argument.
        args.erase(args.end() - 3, args.end() - 1);
    }
#endif
    // On Linux this shows that the two switches were given only once; elsewhere nothing was
    // erased, so it shows that they were not given at all.
    EXPECT_EQ(std::count_if(args.begin(), args.end(),
                            [](const std::string& arg) { return arg.starts_with("--window-name") || arg.starts_with("--class"); }),
              0);
    return args;
}

// The same call is made without a port, with a port, and with a port and the control channel. Each
// step adds switches just before the start page and leaves the earlier positions as they were,
// which is why fixed indexes can be used.
TEST(BrowserArguments, ProxySwitchesOnlyWithAProxyAndTheStartPageLast) {
    auto plain = without_window_name(launch::browser_arguments("/data/Bexlorabc", "abc", "Работа 1", std::nullopt));
    const std::vector<std::string> expected_plain = {
        "--user-data-dir=/data/Bexlorabc", "--profile-directory=Default", "--no-first-run",
        "--no-default-browser-check",      "--disable-quic",              "--start-maximized",
        "--new-window",                    "chrome://newtab"};
    EXPECT_EQ(plain, expected_plain);

    auto proxied = without_window_name(launch::browser_arguments("/data/Bexlorabc", "abc", "Работа 1", 41234));
    // Seven common switches at indexes 0 to 6, three for the proxy at 7 to 9, and the start page
    // make 11. The assertion stops the test before a shorter list is indexed.
    ASSERT_EQ(proxied.size(), 11u);
    EXPECT_EQ(proxied[7], "--proxy-server=http://127.0.0.1:41234");
    // Chromium bypasses the proxy for loopback addresses by default; this entry takes that
    // exception away, so local pages go through the agent too.
    EXPECT_EQ(proxied[8], "--proxy-bypass-list=<-loopback>");
    EXPECT_EQ(proxied[9], "--disable-features=MediaRouter");
    EXPECT_EQ(proxied.back(), "chrome://newtab");

    // With the control channel: DevTools over its descriptors, never a port, and pages that do
    // not see automation.
    auto piped = without_window_name(launch::browser_arguments("/data/Bexlorabc", "abc", "Работа 1", 41234, true));
    // The 11 arguments of the proxied case plus the two of the control channel, which land at
    // indexes 10 and 11.
    ASSERT_EQ(piped.size(), 13u);
    EXPECT_EQ(piped[10], "--remote-debugging-pipe");
    EXPECT_EQ(piped[11], "--disable-blink-features=AutomationControlled");
    EXPECT_EQ(piped.back(), "chrome://newtab");
    for (const auto& args : {plain, proxied, piped}) {
        EXPECT_EQ(std::count_if(args.begin(), args.end(),
                                [](const std::string& arg) { return arg.starts_with("--remote-debugging-port"); }),
                  0);
    }
}

// Stands in for a browser with a child process. The shell starts one sleep in the background and
// then becomes the second through exec, so the group holds two processes and its leader keeps the
// pid the session knows. Stopping only the leader would leave the background sleep alive, which
// the group checks can detect.
std::unique_ptr<launch::BrowserProcess> sleeping_browser() {
    platform::ProcessOptions options;
    options.new_process_group = true;
    return std::make_unique<launch::ChildBrowserProcess>(
        platform::Process::start({"sh", "-c", "sleep 30 & exec sleep 30"}, options));
}

TEST(BrowserSession, DeadAgentStopsTheBrowserAtTheNextPoll) {
    auto agent = platform::Process::start({"sleep", "30"});
    // Read before the agent is moved into the session, which owns it from then on.
    const long agent_pid = agent.pid();
    launch::BrowserSession session(sleeping_browser(), std::move(agent), "Chromium", "203.0.113.7", 5555, nullptr);
    EXPECT_FALSE(session.poll().has_value());
    {
        // No desktop to ask: the window manager's part is tested on its own under Xvfb.
        const test::ScopedEnv no_display("DISPLAY", nullptr);
        EXPECT_FALSE(session.focus()) << "no window identity and no desktop, no focus";
    }
    ::kill(static_cast<pid_t>(agent_pid), SIGKILL);
    // The kill is not guaranteed to be visible at once, so polling is repeated for up to two
    // seconds until the session reports the browser's end.
    ASSERT_TRUE(test::wait_until([&] { return session.poll().has_value(); }, 2s))
        << "the browser must be stopped once its agent is gone";
    EXPECT_FALSE(session.has_agent());
    // Signal 0 only asks whether the process exists. An ended child that was not waited for still
    // exists as a zombie, so a failure here also shows that the browser was reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(session.pid()), 0), 0);
}

TEST(BrowserSession, PollAfterTheAgentDiedNeverWaitsForAStubbornBrowser) {
    auto agent = platform::Process::start({"sleep", "30"});
    const long agent_pid = agent.pid();
    platform::ProcessOptions options;
    options.new_process_group = true;
    test::TempDir dir;
    // The shell creates this file after setting its trap. Without waiting for it, the polite stop
    // could arrive before the trap and end the browser, and the test would no longer show a
    // stubborn one.
    const std::filesystem::path ready = dir.path() / "ready";
    auto browser = std::make_unique<launch::ChildBrowserProcess>(platform::Process::start(
        {"sh", "-c", "trap '' TERM; : > \"$0\"; sleep 30 & wait; sleep 30", ready.string()}, options));
    launch::BrowserSession session(std::move(browser), std::move(agent), "Chromium", "", 5555, nullptr);
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(ready); }, 5s))
        << "the stand-in browser did not start";
    ::kill(static_cast<pid_t>(agent_pid), SIGKILL);
    // Gives the killed agent time to be gone, because the next check allows a single poll and that
    // poll has to notice the death.
    std::this_thread::sleep_for(100ms);

    EXPECT_FALSE(session.poll().has_value()) << "the browser ignores the polite stop, so it still runs";
    EXPECT_EQ(::kill(static_cast<pid_t>(session.pid()), 0), 0) << "the poll must not have killed and waited";
    ASSERT_TRUE(test::wait_until([&] { return session.poll().has_value(); }, 4s))
        << "a later poll kills the browser once its grace period is over";
    // A negative pid addresses the whole group. The background sleep is not a direct child of the
    // test and may be reaped a little later than the leader, hence the wait.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(-static_cast<pid_t>(session.pid()), 0) != 0; }, 2s))
        << "a process of the browser group survived";
    EXPECT_FALSE(session.has_agent());
}

TEST(BrowserSession, PollNeverWaitsForTheAgentOfAnEndedBrowserAndTerminateEndsIt) {
    // An agent that takes its time to go once asked.
    auto agent = platform::Process::start({"sh", "-c", "trap 'sleep 1; exit 0' TERM; while :; do sleep 0.05; done"});
    const auto agent_pid = static_cast<pid_t>(agent.pid());
    launch::BrowserSession session(sleeping_browser(), std::move(agent), "Chromium", "", 5555, nullptr);
    ASSERT_FALSE(session.poll().has_value());
    ::kill(-static_cast<pid_t>(session.pid()), SIGKILL);  // the person closed the browser
    std::optional<int> status;
    // Up to 100 polls 20 ms apart, about two seconds. The loop stops at the first status, so no
    // further poll runs before the agent is examined.
    for (int i = 0; i < 100 && !status; ++i) {
        status = session.poll();
        if (!status) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(status.has_value());
    // The agent's handler sleeps for a second before exiting, so even if it has already been asked
    // to stop it must still be there now. Finding it gone would mean that the poll had blocked on
    // it.
    EXPECT_TRUE(session.has_agent());
    EXPECT_EQ(::kill(agent_pid, 0), 0) << "the poll waited for the agent to end";

    session.terminate();
    EXPECT_FALSE(session.has_agent());
    EXPECT_NE(::kill(agent_pid, 0), 0) << "the agent outlived its session";
}

TEST(BrowserSession, TerminateEndsTheWholeBrowserGroupAndTheAgent) {
    auto agent = platform::Process::start({"sleep", "30"});
    const long agent_pid = agent.pid();
    launch::BrowserSession session(sleeping_browser(), std::move(agent), "Chromium", "", 0, nullptr);
    // Kept before terminating, since the group is looked up by this number afterwards. The
    // leader's pid is also the id of its group.
    const long group = session.pid();
    session.terminate();
    EXPECT_NE(::kill(-static_cast<pid_t>(group), 0), 0) << "a process of the browser group survived";
    EXPECT_NE(::kill(static_cast<pid_t>(agent_pid), 0), 0);
    EXPECT_FALSE(session.has_agent());
}

TEST(LaunchNativeBrowser, PreferencesThatCannotBeWrittenStopTheLaunchBeforeAnythingStarts) {
    test::TempDir data;
    test::ScopedEnv data_env("BEXLOR_DATA_DIR", data.path().c_str());
    const fs::path started = data / "browser-started";
    make_executable(data / "bin/chromium", "#!/bin/sh\n: > '" + started.string() + "'\n");
    test::ScopedEnv path("PATH", (data / "bin").c_str());
    const json record{{"id", "ro"}, {"proxy", {{"server", "socks5://127.0.0.1:9"}}}};
    const fs::path profile_dir = data / "profiles/ro";
    // The path the launcher derives for the id "ro": "Bexlor" followed by the id. The file is made
    // read-only in advance, so that preparing the profile fails.
    const fs::path preferences = profile_dir / "Bexlorro/Default/Preferences";
    test::write_file(preferences, R"({"a":1})");
    fs::permissions(preferences, fs::perms::owner_read);
    test::FixedIconRenderer renderer;
    try {
        launch::launch_native_browser(record, profile_dir, renderer);
        ADD_FAILURE() << "the profile started without its protection";
    } catch (const launch::LaunchError& e) {
        // A search limited to position 0 is a test for the prefix; the rest of the message is left
        // open.
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось подготовить профиль: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(data / "temp/proxy-agent")) << "no agent may start";
    EXPECT_FALSE(fs::exists(started)) << "no browser may start";
    EXPECT_EQ(test::read_file(preferences), R"({"a":1})");
}

// Adds a local page server, a display and a wrapped Chromium to the fixture with the upstream
// proxy. The page server runs on its own thread while the test body reads the hit counter, and the
// wrapper ties the two together by opening that server's page in the launched browser.
class BrowserLaunchTest : public test::IpEchoFixture {
protected:
    void SetUp() override {
        test::IpEchoFixture::SetUp();
        // A skip in the base class returns only from its own SetUp, so without this check the
        // setup would carry on here.
        if (IsSkipped()) return;
        chromium_ = test::find_program("chromium");
        if (chromium_.empty()) GTEST_SKIP() << "Debian's chromium is not installed";
        if (display_.name().empty()) GTEST_SKIP() << "no X display and no Xvfb";
        page_.Get("/page", [this](const httplib::Request&, httplib::Response& res) {
            page_hits_++;
            res.set_content("<html><title>through the agent</title>ok</html>", "text/html");
        });
        // The port is bound before the wrapper is written, because the script contains the page's
        // full address.
        page_port_ = page_.bind_to_any_port("127.0.0.1");
        page_thread_ = test::serve_in_background(page_);
        // As root Chromium needs --no-sandbox; the wrapper records the command line it was given
        // and adds a page of ours, which must come through the agent and the upstream.
        fs::create_directories(data_.path() / "bin");
        args_file_ = data_.path() / "browser-args";
        // The arguments are recorded one per line before exec, so the file holds only what the
        // launcher passed and not the switches or the page added here. Using exec keeps the pid,
        // so the process the session started is the browser itself.
        make_executable(data_.path() / "bin/chromium",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file_.string() + "'\nexec '" +
                            chromium_.string() +
                            "' --no-sandbox --disable-gpu --disable-dev-shm-usage --disable-background-networking "
                            "--disable-component-update --disable-sync --password-store=basic "
                            "--use-mock-keychain \"$@\" http://127.0.0.1:" +
                            std::to_string(page_port_) + "/page\n");
        // The wrapper's directory comes first, so the name "chromium" resolves to the wrapper and
        // not to the installed program, which the script calls by its full path.
        path_.emplace("PATH", ((data_.path() / "bin").string() + ":/usr/bin:/bin").c_str());
        display_env_.emplace("DISPLAY", display_.name().c_str());
    }
    // GoogleTest calls this after a skipped SetUp as well, when the thread may never have started,
    // hence the joinable check. The thread has to be joined before the members are destroyed,
    // since destroying a joinable std::thread ends the program.
    void TearDown() override {
        page_.stop();
        if (page_thread_.joinable()) page_thread_.join();
        test::IpEchoFixture::TearDown();
    }

    test::XvfbDisplay display_;
    fs::path chromium_;
    httplib::Server page_;
    int page_port_ = 0;
    std::thread page_thread_;
    // Atomic because the server's thread increments it while the test thread reads it.
    std::atomic<int> page_hits_{0};
    fs::path args_file_;
    // Optional because the values are known only during SetUp, after the wrapper is written and
    // the display is up.
    std::optional<test::ScopedEnv> path_, display_env_;
};

TEST_F(BrowserLaunchTest, ProxiedProfileRunsThroughAgentAndUpstreamAndStopsCleanly) {
    json record = profile("e2e0123456789abcdef0123456789abcd");
    record["name"] = "Работа";
    const fs::path profile_dir = data_.path() / "account_data/acc/profiles" / record["id"].get<std::string>();
    test::FixedIconRenderer renderer;
    auto launched = launch::launch_native_browser(record, profile_dir, renderer);
    auto& session = launched.session;
    EXPECT_EQ(launched.browser_name, "Chromium");
    EXPECT_EQ(session.external_ip(), "198.51.100.20");
    ASSERT_GT(session.local_proxy_port(), 0);
    ASSERT_TRUE(session.has_agent());
    EXPECT_TRUE(fs::exists(profile_dir / "identity/profile.ico"));

    ASSERT_TRUE(test::wait_until([&] { return page_hits_ > 0; }, 30s, 50ms))
        << "the page never arrived through the agent";
    const auto upstream_log = test::read_file(upstream_log_);
    // A page hit alone could also come from a direct connection; the page's address in the
    // upstream's log shows that the request took the proxied way.
    EXPECT_NE(upstream_log.find("127.0.0.1:" + std::to_string(page_port_)), std::string::npos) << upstream_log;

    // The whole command line is compared, order included, so a switch added to or moved in the
    // launcher's list has to be changed here too. The port is taken from the session because it
    // differs from run to run.
    const std::string expected_args = "--user-data-dir=" + (profile_dir / "Bexlore2e0123456789abcdef0123456789abcd").string() +
                                      "\n--profile-directory=Default\n--no-first-run\n--no-default-browser-check\n"
                                      "--disable-quic\n--start-maximized\n--new-window\n--proxy-server=http://127.0.0.1:" +
                                      std::to_string(session.local_proxy_port()) +
                                      "\n--proxy-bypass-list=<-loopback>\n--disable-features=MediaRouter\n--remote-debugging-pipe\n"
                                      "--disable-blink-features=AutomationControlled\n--window-name=Работа\n"
                                      "--class=Bexlor-e2e0123456789abcdef0123456789abcd\nchrome://newtab\n";
    EXPECT_EQ(test::read_file(args_file_), expected_args);
    EXPECT_FALSE(session.poll().has_value()) << "the browser runs";
    EXPECT_EQ(test::read_file(args_file_).find("s3cr3t"), std::string::npos);

    // The agent dies: the next poll stops the browser and reports its end.
    ::kill(static_cast<pid_t>(*session.agent_pid()), SIGKILL);
    EXPECT_TRUE(test::wait_until([&] { return session.poll().has_value(); }, 5s, 50ms));
    // The session has already reported its end, so this also covers terminating a browser that is
    // gone.
    session.terminate();
    std::vector<long> left;
    // Chromium runs as many processes, so the search goes by the profile path in place of one pid.
    // The assignment inside the condition keeps the latest list for the failure message.
    EXPECT_TRUE(test::wait_until([&] { return (left = test::processes_mentioning(profile_dir.string())).empty(); },
                                 5s, 50ms))
        << left.size() << " browser processes outlived the profile";
}

TEST_F(BrowserLaunchTest, ProfileWithoutProxyStartsNoAgentAndTerminateLeavesNothing) {
    json record{{"id", "plain00000000000000000000000000000"}, {"name", "Без прокси"}, {"proxy", nullptr}};
    const fs::path profile_dir = data_.path() / "account_data/acc/profiles/plain";
    test::FixedIconRenderer renderer;
    auto launched = launch::launch_native_browser(record, profile_dir, renderer);
    auto& session = launched.session;
    EXPECT_FALSE(session.has_agent());
    EXPECT_EQ(session.local_proxy_port(), 0);
    EXPECT_TRUE(session.external_ip().empty());
    // The launch may return before the wrapper has run, so the recorded arguments are waited for
    // before they are read.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(args_file_); }, 5s, 50ms));
    EXPECT_EQ(test::read_file(args_file_).find("--proxy"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_.path() / "temp/proxy-agent")) << "no agent was started";
    session.terminate();
    EXPECT_TRUE(test::wait_until([&] { return test::processes_mentioning(profile_dir.string()).empty(); }, 5s, 50ms));
}

}  // namespace
