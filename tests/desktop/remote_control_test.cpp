// Profiles reached from outside the window: a second start over the instance socket, and the
// automation API end to end with puppeteer-core, Debian's chromium and a microsocks upstream.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QProcess>
#include <QTest>
#include <QHostAddress>
#include <QTableWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "app/automation_server.h"
#include "app/instance_channel.h"
#include "app/main_window.h"
#include "window_parts.h"
#include "app/main_window_remote.h"
#include "app/qt_text.h"
#include "app/remote_control.h"
#include "fake_session.h"
#include "http_server.h"
#include "launch_fixture.h"
#include "npm_client.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"
#include "proxy_peers.h"
#include "scripted_prompter.h"
#include "test_support.h"
#include "xvfb_display.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

/// Sends a request from another thread while this one runs the window's event loop.
remote::LaunchOutcome send_while_serving(const QString& name, const remote::InstanceRequest& request) {
    std::promise<remote::LaunchOutcome> answer;
    std::future<remote::LaunchOutcome> result = answer.get_future();
    std::thread client([&] { answer.set_value(send_to_running_instance(name, request, 10000)); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000));
    client.join();
    return result.get();
}

class InstanceChannelTest : public testing::Test {
protected:
    InstanceChannelTest() : data_env_("BEXLOR_DATA_DIR", temp_.path().c_str()) {}

    test::TempDir temp_;
    test::ScopedEnv data_env_;
    test::ScriptedPrompter prompter_;
    std::shared_ptr<test::FakeBrowser> browser_ = std::make_shared<test::FakeBrowser>();
    int launches_ = 0;
};

TEST_F(InstanceChannelTest, SecondStartDrivesTheRunningWindowThroughItsChecks) {
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr, profiles::open_store(temp_.path(), "acc"),
                      MainWindowServices{.prompter = &prompter_, .launcher = [this](auto&&...) {
                                             ++launches_;
                                             *browser_ = {};
                                             return LaunchedProfile{std::make_unique<test::FakeSession>(browser_), "Chromium"};
                                         }});
    const std::string id = window.book().create_profile(Json{{"name", "Работа"}, {"folder_id", ""}, {"proxy", nullptr}});
    WindowProfileCommands commands(window);
    int raised = 0;
    InstanceServer server(commands, [&] { ++raised; });
    const QString name = qstr((temp_ / "instance.sock").string());
    // A socket file left by a crashed instance does not stop the next one.
    {
        const int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.toLocal8Bit().constData(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(leftover);
    }
    ASSERT_TRUE(server.listen(name)) << server.error_text().toStdString();

    const struct {
        remote::InstanceRequest request;
        bool ok;
        std::string code;
        bool running_after;
    } steps[] = {
        {{"start", "Работа"}, true, remote::STARTED, true},
        {{"start", id}, false, remote::ALREADY_RUNNING, true},
        {{"start", "нет такого"}, false, remote::NOT_FOUND, true},
        {{"stop", id}, true, remote::STOPPED, false},
        {{"stop", id}, false, remote::NOT_RUNNING, false},
    };
    for (const auto& step : steps) {
        const remote::LaunchOutcome outcome = send_while_serving(name, step.request);
        EXPECT_EQ(outcome.ok, step.ok) << step.request.command << " " << step.request.profile << ": " << outcome.message;
        EXPECT_EQ(outcome.code, step.code) << step.request.profile;
        EXPECT_EQ(window.is_running(id), step.running_after) << step.request.command << " " << step.request.profile;
    }
    EXPECT_EQ(launches_, 1);

    window.hold_for_account_switch(true);
    EXPECT_EQ(send_while_serving(name, {"start", id}).code, remote::BUSY);
    window.hold_for_account_switch(false);
    EXPECT_FALSE(window.is_running(id));

    EXPECT_TRUE(send_while_serving(name, {"raise", ""}).ok);
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(prompter_.shown.empty());

    // A socket of another user is never talked to.
    ASSERT_EQ(::chown(name.toLocal8Bit().constData(), 65534, 65534), 0);
    EXPECT_EQ(send_while_serving(name, {"start", id}).code, "foreign_socket");
    EXPECT_EQ(launches_, 1);
}

/// The entry's text once it satisfies `ready`, or what was there when the wait ran out.
std::string entry_when(const fs::path& path, const std::function<bool(const std::string&)>& ready) {
    std::string text;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            std::error_code ignored;
            text = fs::exists(path, ignored) ? test::read_file(path) : std::string();
            return ready(text);
        },
        10000));
    return text;
}

TEST_F(InstanceChannelTest, DesktopEntriesFollowTheAccountsProfilesAndLeaveOtherAccountsAlone) {
    const fs::path share = temp_ / "share";
    const test::ScopedEnv data_home("XDG_DATA_HOME", share.c_str());
    static const profiles::QtIconRenderer renderer;
    std::optional<std::string> renamed_to;
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr, profiles::open_store(temp_.path(), "acc"),
                      MainWindowServices{.prompter = &prompter_,
                                         .profile_dialog = [&](QWidget*, const std::optional<Record>& profile, auto&&...) {
                                             std::optional<Record> result = profile;
                                             if (result && renamed_to) (*result)["name"] = *renamed_to;
                                             return result;
                                         }});
    // Made before desktop entries existed: no entry yet.
    const std::string id = window.book().create_profile(Json{{"name", "Старый"}, {"folder_id", ""}, {"proxy", nullptr}});
    const remote::DesktopEntries mine(share, "/usr/bin/Bexlor", window.store().account_dir().string(), renderer);
    const remote::DesktopEntries other_account(share, "/usr/bin/Bexlor", (temp_ / "acc_other").string(), renderer);
    mine.write({"deleted-meanwhile", "Удалённый", "#112233", "У"});
    other_account.write({"someone-elses", "Чужой", "#112233", "Ч"});

    auto remote_control = std::make_unique<RemoteControl>(window, temp_ / "data", std::nullopt, renderer);
    const fs::path entry = mine.entry_path(id);
    EXPECT_NE(entry_when(entry, [](const std::string& text) { return !text.empty(); }).find("Name=Старый\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(mine.icon_path(id, 256)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(mine.entry_path("deleted-meanwhile")); }, 10000));
    EXPECT_TRUE(fs::exists(other_account.entry_path("someone-elses")));

    // A file deleted by hand comes back at the next start.
    fs::remove(entry);
    remote_control.reset();
    remote_control = std::make_unique<RemoteControl>(window, temp_ / "data", std::nullopt, renderer);
    EXPECT_FALSE(entry_when(entry, [](const std::string& text) { return !text.empty(); }).empty());

    renamed_to = "Новое имя";
    window.edit_profile(id);
    const std::string renamed =
        entry_when(entry, [](const std::string& text) { return text.find("Name=Новое имя\n") != std::string::npos; });
    EXPECT_NE(renamed.find("Name=Новое имя\n"), std::string::npos) << renamed;
    EXPECT_NE(renamed.find("StartupWMClass=" + profiles::linux_wm_class(id)), std::string::npos) << renamed;

    prompter_.answers = {true};
    window.delete_profile(id);
    ASSERT_EQ(window.get_profile(id), nullptr);
    EXPECT_TRUE(entry_when(entry, [](const std::string& text) { return text.empty(); }).empty());
    // The entry goes before its icons, so the icons may still be on their way out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(mine.icon_path(id, 48)); }, 10000));
    EXPECT_TRUE(fs::exists(other_account.entry_path("someone-elses")));
}

/// Debian's chromium on an Xvfb display, started through the window's own launcher.
class BrowserUnderXvfb : public testing::Test {
protected:
    BrowserUnderXvfb()
        : data_env_("BEXLOR_DATA_DIR", temp_.path().c_str()),
          config_env_("XDG_CONFIG_HOME", (temp_.path() / "config").c_str()) {}

    void SetUp() override {
        const fs::path chromium = test::find_program("chromium");
        if (chromium.empty()) GTEST_SKIP() << "Debian's chromium is not installed";
        if (display_.name().empty()) GTEST_SKIP() << "no X display and no Xvfb";
        test::write_chromium_wrapper(temp_.path() / "bin", chromium);
        path_.emplace("PATH", ((temp_.path() / "bin").string() + ":/usr/bin:/bin").c_str());
        display_env_.emplace("DISPLAY", display_.name().c_str());
    }

    void TearDown() override {
        if (!profile_dir_.empty()) {
            for (const long pid : test::processes_mentioning(profile_dir_.string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    test::TempDir temp_;
    test::ScopedEnv data_env_;
    test::ScopedEnv config_env_;
    test::XvfbDisplay display_;
    std::optional<test::ScopedEnv> path_, display_env_;
    test::ScriptedPrompter prompter_;
    fs::path profile_dir_;
};

class AutomationApiEndToEnd : public BrowserUnderXvfb {
protected:
    void SetUp() override {
        BrowserUnderXvfb::SetUp();
        if (IsSkipped()) return;
        modules_ = test::automation_modules();
        if (modules_.empty()) GTEST_SKIP() << "node, npm, puppeteer-core or playwright-core could not be had";
    }

    fs::path modules_;
};

std::string command_output(const std::string& command_line) {
    const std::string command = command_line + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

std::string ss_output(const std::string& arguments) { return command_output("ss " + arguments); }

/// Who owns the local end with `port`: the program that made the connection the echo saw.
std::string owner_of_local_port(int port) { return ss_output("-Htnp state all 'sport = :" + std::to_string(port) + "'"); }

TEST_F(AutomationApiEndToEnd, PuppeteerAndPlaywrightDriveAProfileThroughBexlorOnly) {
    test::ProxyPeers peers(temp_.path() / "peers");
    if (peers.missing) GTEST_SKIP() << "microsocks or tinyproxy is missing";

    // The page reports the connection it came in on, and who holds the other end.
    httplib::Server echo;
    std::mutex seen_mutex;
    std::string seen_owner;
    // What each page read of navigator.webdriver itself, by the page's path.
    std::map<std::string, std::string> webdriver_seen;
    echo.Get("/report", [&](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(seen_mutex);
        webdriver_seen[request.get_param_value("page")] = request.get_param_value("webdriver");
    });
    echo.Get(R"(/(puppeteer|playwright|plain))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string owner = owner_of_local_port(request.remote_port);
        {
            std::lock_guard lock(seen_mutex);
            seen_owner = owner;
        }
        response.set_content("<html><body><p id=\"seen\">" + request.remote_addr + ":" +
                                 std::to_string(request.remote_port) +
                                 "</p><script>fetch('/report?page=' + location.pathname.slice(1) + '&webdriver=' + "
                                 "navigator.webdriver)</script></body></html>",
                             "text/html");
    });
    const int echo_port = echo.bind_to_any_port("127.0.0.1");
    std::thread echo_thread = test::serve_in_background(echo);

    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                      profiles::open_store(temp_.path(), "acc_api"), MainWindowServices{.prompter = &prompter_});
    const Json proxy = {{"server", "socks5://127.0.0.1:" + std::to_string(peers.socks_port)},
                        {"username", test::PEER_USER},
                        {"password", test::PEER_PASSWORD}};
    const std::string id = window.book().create_profile(
        Json{{"name", "API"}, {"folder_id", ""}, {"proxy", proxy}, {"proxy_type", "SOCKS5"}});
    profile_dir_ = window.store().profile_dir(id);
    // Made behind the window's back: the table shows it once redrawn, as after the dialog.
    window.refresh_profiles_table();
    WindowProfileCommands commands(window);
    const std::string token(64, 'c');
    AutomationServer server(commands, token);
    ASSERT_TRUE(server.listen(0)) << server.error_text().toStdString();
    // Loopback only: nobody else on the network reaches it.
    const std::string listener = ss_output("-Htln 'sport = :" + std::to_string(server.port()) + "'");
    EXPECT_NE(listener.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << listener;
    EXPECT_EQ(listener.find("0.0.0.0:" + std::to_string(server.port())), std::string::npos) << listener;

    QProcess node;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NODE_PATH", qstr(modules_.string()));
    environment.insert("API_PORT", QString::number(server.port()));
    environment.insert("API_TOKEN", qstr(token));
    environment.insert("PROFILE_ID", qstr(id));
    environment.insert("ECHO_URL", QString("http://127.0.0.1:%1/").arg(echo_port));
    node.setProcessEnvironment(environment);
    std::optional<bool> running_when_started;
    std::optional<std::string> status_when_started;
    std::string listening_when_started;
    QByteArray output;
    QObject::connect(&node, &QProcess::readyReadStandardOutput, [&] {
        output += node.readAllStandardOutput();
        if (!running_when_started && output.contains("STARTED\n")) {
            running_when_started = window.is_running(id);
            status_when_started = profile_table(window)->item(0, 4)->text().toStdString();
            listening_when_started = ss_output("-Hltnp");
        }
    });
    node.start("node", {QString(BEXLOR_SOURCE_DIR) + "/tests/desktop/automation_client.cjs"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 150000));
    output += node.readAllStandardOutput();
    echo.stop();
    echo_thread.join();

    const QList<QByteArray> lines = output.trimmed().split('\n');
    const Json report = Json::parse(lines.back().toStdString(), nullptr, false);
    ASSERT_TRUE(report.is_object() && !report.contains("failure"))
        << output.toStdString() << node.readAllStandardError().toStdString();

    for (const char* refused : {"no_token", "wrong_token"}) {
        EXPECT_EQ(report[refused]["status"], 401) << refused;
        EXPECT_EQ(report[refused]["body"]["error"]["code"], "unauthorized");
    }
    EXPECT_EQ(report["after_refusals"]["body"]["running"], false);
    EXPECT_EQ(report["malformed"]["status"], 400);
    EXPECT_EQ(report["malformed"]["body"]["error"]["code"], "invalid_json");
    EXPECT_EQ(report["unknown"]["status"], 404);
    EXPECT_EQ(report["unknown"]["body"]["error"]["code"], remote::NOT_FOUND);
    EXPECT_EQ(report["oversize"]["status"], 413);
    EXPECT_EQ(report["oversize"]["body"]["error"]["code"], "body_too_large");
    EXPECT_EQ(report["list"]["body"]["profiles"][0]["proxy"],
              "socks5://" + std::string(test::PEER_USER) + "@127.0.0.1:" + std::to_string(peers.socks_port));
    EXPECT_EQ(report["list"]["body"].dump().find(test::PEER_PASSWORD), std::string::npos);

    EXPECT_EQ(report["foreign_host"]["status"], 403);
    EXPECT_EQ(report["foreign_host"]["body"]["error"]["code"], "forbidden_host");
    EXPECT_EQ(report["not_running"]["status"], 409);

    ASSERT_EQ(report["start"]["status"], 200) << report["start"].dump();
    const std::string endpoint = report["start"]["body"]["ws_endpoint"];
    EXPECT_TRUE(endpoint.starts_with("ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/" + id + "/"))
        << endpoint;
    EXPECT_EQ(running_when_started, true);
    // The row says "⏳ Запуск…" until the browser's window is up (a second at most), then "🟢 Открыт".
    const std::string status = status_when_started.value_or("");
    EXPECT_TRUE(status.starts_with("🟢 Открыт") || status.starts_with("⏳ Запуск…")) << status;
    // The page saw a connection whose other end is microsocks: the upstream, not a direct one.
    EXPECT_TRUE(report["seen"].get<std::string>().starts_with("127.0.0.1:")) << report["seen"];
    EXPECT_NE(seen_owner.find("microsocks"), std::string::npos) << seen_owner;
    // No page learns that it is automated, with a client attached or without one.
    EXPECT_EQ(report["puppeteer_webdriver"], false);
    EXPECT_EQ(report["playwright_webdriver"], false);
    EXPECT_EQ(report["plain_webdriver"], false);
    {
        std::lock_guard lock(seen_mutex);
        const std::map<std::string, std::string> expected{{"plain", "false"}, {"playwright", "false"}, {"puppeteer", "false"}};
        EXPECT_EQ(webdriver_seen, expected);
    }
    // Two clients at once, each through its own address.
    EXPECT_EQ(report["grant"]["status"], 200);
    EXPECT_NE(report["grant"]["body"]["ws_endpoint"], endpoint);
    EXPECT_EQ(report["puppeteer_meanwhile"], 2);

    EXPECT_EQ(report["wrong_secret"]["status"], 401);
    EXPECT_EQ(report["again"]["status"], 409);
    EXPECT_EQ(report["again"]["body"]["error"]["code"], remote::ALREADY_RUNNING);
    EXPECT_EQ(report["stop"]["status"], 200);
    EXPECT_EQ(report["puppeteer_after_stop"], "closed");
    EXPECT_EQ(report["playwright_after_stop"], "closed");
    EXPECT_EQ(report["expired_secret"]["status"], 401);
    EXPECT_EQ(report["after_stop"]["body"]["running"], false);
    EXPECT_EQ(report["plain_start"]["status"], 200);
    EXPECT_EQ(report["plain_stop"]["status"], 200);
    EXPECT_FALSE(window.is_running(id));
    EXPECT_TRUE(profile_table(window)->item(0, 4)->text().startsWith("⚫ Закрыт"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return test::processes_mentioning(profile_dir_.string()).empty(); }, 15000));
    // While it ran, the browser listened on no TCP port: nobody reaches it but through Bexlor.
    EXPECT_EQ(listening_when_started.find("chrom"), std::string::npos) << listening_when_started;
    EXPECT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
}

/// The WM_CLASS of every top-level window of the display (no window manager: the root's children).
std::string window_classes() {
    std::string classes;
    const std::string tree = command_output("xwininfo -root -children");
    for (std::size_t at = tree.find("0x"); at != std::string::npos; at = tree.find("0x", at + 2)) {
        const std::string window = tree.substr(at, tree.find_first_of(" \n", at) - at);
        classes += command_output("xprop -id " + window + " WM_CLASS");
    }
    return classes;
}

TEST_F(BrowserUnderXvfb, StartedProfilesWindowsCarryItsOwnWindowClass) {
    if (test::find_program("xprop").empty() || test::find_program("xwininfo").empty()) {
        GTEST_SKIP() << "xprop or xwininfo (x11-utils) is missing";
    }
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                      profiles::open_store(temp_.path(), "acc_class"), MainWindowServices{.prompter = &prompter_});
    const std::string id = window.book().create_profile(Json{{"name", "Класс"}, {"folder_id", ""}, {"proxy", nullptr}});
    profile_dir_ = window.store().profile_dir(id);
    std::optional<LaunchOutcome> started;
    window.request_start(id, {}, [&](const LaunchOutcome& outcome) { started = outcome; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.has_value(); }, 90000));
    ASSERT_TRUE(started->ok) << started->message;

    // The desktop entry's StartupWMClass names exactly this class.
    const std::string expected = "\"" + profiles::linux_wm_class(id) + "\"";
    std::string classes;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (classes = window_classes()).find(expected) != std::string::npos; }, 30000))
        << "expected " << expected << " among:\n" << classes;

    std::optional<LaunchOutcome> stopped;
    window.request_stop(id, [&](const LaunchOutcome& outcome) { stopped = outcome; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.has_value(); }, 30000));
    EXPECT_TRUE(stopped->ok) << stopped->message;
}

}  // namespace
}  // namespace bexlor::app
