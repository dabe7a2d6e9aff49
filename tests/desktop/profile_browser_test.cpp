// A profile made in the dialog and started from its row with Debian's chromium on a virtual
// display: the row follows the browser's life, also when the browser is killed from outside.
#include "app/main_window.h"
#include "window_parts.h"

#include <signal.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "platform/window_focus.h"
#include "profiles/profile_dialog.h"
#include "profiles/proxy_type_selector.h"
#include "profiles/storage.h"
#include "scripted_prompter.h"
#include "launch_fixture.h"
#include "test_support.h"
#include "wait_until.h"
#include "window_manager.h"
#include "xvfb_display.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;

// Fills the profile dialog as soon as it is shown: a name, no proxy, then "Создать".
void answer_profile_dialog(const QString& name) {
    QTimer::singleShot(0, [name] {
        auto* dialog = qobject_cast<profiles::ProfileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            answer_profile_dialog(name);  // not shown yet
            return;
        }
        dialog->name_edit->setText(name);
        dialog->type_selector->set_current_type("DIRECT");
        dialog->save_button->click();
    });
}

class ProfileBrowserTest : public testing::Test {
protected:
    ProfileBrowserTest()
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

    QPushButton* start_button(MainWindow& window) {
        return profile_table(window)->cellWidget(0, 5)->findChildren<QPushButton*>().at(0);
    }
    std::string status(MainWindow& window) { return profile_table(window)->item(0, 4)->text().toStdString(); }

    test::TempDir temp_;
    test::ScopedEnv data_env_;
    test::ScopedEnv config_env_;
    test::XvfbDisplay display_;
    std::optional<test::ScopedEnv> path_, display_env_;
    test::ScriptedPrompter prompter_;
    fs::path profile_dir_;
};

TEST_F(ProfileBrowserTest, CreatedProfileRunsAndItsRowFollowsTheBrowser) {
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                      profiles::open_store(temp_.path(), "acc_browser"), MainWindowServices{.prompter = &prompter_});
    answer_profile_dialog("Браузер");
    new_profile_action(window)->trigger();
    ASSERT_EQ(window.book().profiles().size(), 1U);
    const std::string id = window.book().profiles()[0]["id"].get<std::string>();
    profile_dir_ = window.store().profile_dir(id);

    start_button(window)->click();
    EXPECT_EQ(status(window), "⏳ Запуск…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.background_idle(); }, 30000));
    ASSERT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
    // The row reads as starting until the browser's window is up, a second at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "🟢 Открыт"; }, 5000)) << status(window);
    EXPECT_EQ(window.book().profiles()[0]["browser_engine"], "Chromium");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !test::processes_mentioning(profile_dir_.string()).empty(); }, 10000));

    // Closed from outside: the run-state timer notices within a poll.
    for (const long pid : test::processes_mentioning(profile_dir_.string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "⚫ Закрыт"; }, 3 * RUN_STATE_INTERVAL_MS))
        << status(window);
    EXPECT_EQ(window.session_count(), 0U);

    // Started again and restarted: the browser is back 250 ms after it was stopped.
    start_button(window)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.background_idle(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status(window) == "🟢 Открыт"; }, 5000))
        << (prompter_.shown.empty() ? status(window) : prompter_.shown[0].text);
    window.restart_profile(id);
    EXPECT_EQ(status(window), "⏳ Остановка…");
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "🟢 Открыт"; }, 30000)) << status(window);

    // Stopping leaves no browser process behind.
    start_button(window)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "⚫ Закрыт"; }, 15000)) << status(window);
    EXPECT_TRUE(QTest::qWaitFor([&] { return test::processes_mentioning(profile_dir_.string()).empty(); }, 10000));
    EXPECT_TRUE(prompter_.shown.empty());
}

// The process that owns the window the window manager names as active (its _NET_WM_PID), 0 for
// none.
long active_window_pid() {
    const std::uint32_t active = test::window_property(XCB_NONE, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    return active != 0 ? test::window_property(active, "_NET_WM_PID", XCB_ATOM_CARDINAL) : 0;
}

// Debian's chromium started from a row on a display of its own with openbox as window manager.
class BrowserFocusTest : public testing::Test {
protected:
    BrowserFocusTest()
        : data_env_("BEXLOR_DATA_DIR", temp_.path().c_str()),
          config_env_("XDG_CONFIG_HOME", (temp_.path() / "config").c_str()) {}

    void SetUp() override {
        const fs::path chromium = test::find_program("chromium");
        const fs::path openbox = test::find_program("openbox");
        if (chromium.empty() || openbox.empty()) GTEST_SKIP() << "Debian's chromium or openbox is not installed";
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
        test::write_chromium_wrapper(temp_.path() / "bin", chromium);
        path_.emplace("PATH", ((temp_.path() / "bin").string() + ":/usr/bin:/bin").c_str());
        display_env_.emplace("DISPLAY", display_.name().c_str());
        // A window mapped before the manager runs is managed later but never given the focus.
        window_manager_.emplace();
        ASSERT_TRUE(window_manager_->running()) << "openbox did not start";
    }

    void TearDown() override {
        for (const long pid : test::processes_mentioning(temp_.path().string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (other_window_) test::end_process(*other_window_);
    }

    test::TempDir temp_;
    test::ScopedEnv data_env_;
    test::ScopedEnv config_env_;
    test::ScopedEnv no_display_{"DISPLAY", nullptr};  // a fresh display, whose manager is ours
    test::XvfbDisplay display_;
    std::optional<test::ScopedEnv> path_, display_env_;
    std::optional<test::WindowManager> window_manager_;
    std::optional<platform::Process> other_window_;
    test::ScriptedPrompter prompter_;
};

TEST_F(BrowserFocusTest, GoToWindowMakesTheStartedBrowsersWindowTheActiveOne) {
    test::write_file(profiles::account_data_dir(temp_.path(), "acc_focus") / "profiles.json",
                     R"([{"id": "p1", "name": "Фокус", "folder_id": "", "selected": false, "proxy_id": ""}])");
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                      profiles::open_store(temp_.path(), "acc_focus"), MainWindowServices{.prompter = &prompter_});
    window.open_profile("p1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.background_idle(); }, 60000));
    ASSERT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
    const auto browser_pids = [&] { return test::processes_mentioning(window.store().profile_dir("p1").string()); };
    const auto go_to_window = [&]() -> QPushButton* {
        for (QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == "↗" && button->property("profile_id").toString() == "p1") return button;
        }
        return nullptr;
    };
    // "↗" counts a window as there until the run-state poll's first lookup answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return go_to_window() != nullptr && go_to_window()->isEnabled(); }, 60000))
        << "the browser's window never showed up";

    // Another window takes the focus; "↗" brings the browser's back.
    const auto is_browser = [&](long pid) {
        const auto pids = browser_pids();
        return pid != 0 && std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return is_browser(active_window_pid()); }, 20000))
        << "a new browser window is the active one at first";
    other_window_.emplace(platform::Process::start(
        {(fs::path(CLIENT_DIR) / "x11_window_client").string(), (temp_.path() / "other-window").string()}));
    const long other = other_window_->pid();
    // Openbox keeps a new window from taking the focus from a browser that was just used, so
    // the other window is raised the way a task bar would raise it; again if a browser still
    // starting up takes the focus back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return platform::process_has_window(other) == true; }, 20000))
        << "the manager never listed the other window";
    bool other_kept_focus = false;
    for (int attempt = 0; attempt < 5 && !other_kept_focus; ++attempt) {
        ASSERT_EQ(platform::activate_process_window(other), true);
        if (QTest::qWaitFor([&] { return active_window_pid() == other; }, 4000)) {
            QTest::qWait(500);
            other_kept_focus = active_window_pid() == other;
        }
    }
    ASSERT_TRUE(other_kept_focus) << "the other window took no focus";

    // The first lookup may have run before the browser mapped its window; the next poll finds it.
    // Under load chromium may also hide its window for a moment while it starts up.
    const auto browser_window_listed = [&] {
        const auto pids = browser_pids();
        return std::any_of(pids.begin(), pids.end(), [](long pid) { return platform::process_has_window(pid) == true; });
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser_window_listed() && go_to_window()->isEnabled(); }, 10000))
        << "the browser's window was lost";
    go_to_window()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return is_browser(active_window_pid()); }, 10000))
        << "the active window is still " << active_window_pid();
    EXPECT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
}

}  // namespace
}  // namespace bexlor::app
