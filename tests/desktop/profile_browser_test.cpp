// A profile made in the dialog and started from its row with Debian's chromium on a virtual
// display: the row follows the browser's life, also when the browser is killed from outside.
#include "app/main_window.h"
#include "window_parts.h"

#include <signal.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>

#include "profiles/profile_dialog.h"
#include "profiles/proxy_type_selector.h"
#include "profiles/storage.h"
#include "scripted_prompter.h"
#include "launch_fixture.h"
#include "test_support.h"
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
    EXPECT_EQ(status(window), "🟢 Открыт");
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
    ASSERT_EQ(status(window), "🟢 Открыт") << (prompter_.shown.empty() ? "" : prompter_.shown[0].text);
    window.restart_profile(id);
    EXPECT_EQ(status(window), "⏳ Остановка…");
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "🟢 Открыт"; }, 30000)) << status(window);

    // Stopping leaves no browser process behind.
    start_button(window)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "⚫ Закрыт"; }, 15000)) << status(window);
    EXPECT_TRUE(QTest::qWaitFor([&] { return test::processes_mentioning(profile_dir_.string()).empty(); }, 10000));
    EXPECT_TRUE(prompter_.shown.empty());
}

}  // namespace
}  // namespace bexlor::app
