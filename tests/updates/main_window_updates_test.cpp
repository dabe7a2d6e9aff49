/*
 * Drives the real main window through update checks, downloads and installation, against a test
 * site and a scripted prompter that records messages. Each test publishes a manifest, triggers a
 * check by button or by check_for_updates, and waits for the result. An offer appears as an
 * UpdateDialog child of the window, whose action button first downloads and then installs.
 * take_shown empties the prompter's list, so each comparison covers the messages since the one
 * before. Downloads need their own site handler, because publish serves the manifest alone.
 */
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../desktop/scripted_prompter.h"
#include "core/app_version.h"
#include "app/main_window.h"
#include "window_parts.h"
#include "profiles/storage.h"
#include "test_support.h"
#include "update_site.h"
#include "update_ui_support.h"
#include "updates/update_ui.h"
#include "updates/updater.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using updates::UpdateDialog;
using updates::testing::installer_bytes;
using updates::testing::manifest_json;
using updates::testing::MANIFEST_PATH;
using updates::testing::wait_until;

const char* const ACCOUNT = "acc_updates";
// Has to stay above get_app_version(), or the tests that wait for an offer would time out.
const std::string NEW_VERSION = "9.1.0";
const std::string DOWNLOAD_PATH = updates::testing::installer_path_on_site(NEW_VERSION);
using Icon = Prompter::Icon;
using Message = std::tuple<Icon, std::string, std::string>;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class MainWindowUpdates : public testing::Test {
protected:
    MainWindowUpdates() {
        // One test closes the window; without this Qt would quit the application when its last
        // window goes.
        QApplication::setQuitOnLastWindowClosed(false);
        window_ = std::make_unique<MainWindow>(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                                               profiles::open_store(dir_ / "data", ACCOUNT),
                                               MainWindowServices{.prompter = &prompter_,
                                                                  .update_program_dir = dir_ / "program"});
        window_->show();
    }

    // The manifest describes installer_, so a download passes verification only if the site serves
    // those same bytes.
    void publish(const std::string& version) {
        site_.serve(MANIFEST_PATH, manifest_json(version, installer_).dump(), "application/json");
    }

    bool check_done() {
        return wait_until([&] { return !window_->update_checks().check_running(); });
    }

    // findChildren also returns hidden dialogs, so this includes those put off with the later
    // button.
    QList<UpdateDialog*> dialogs() const { return window_->findChildren<UpdateDialog*>(); }

    /// The messages shown since the last call, as (icon, title, text).
    std::vector<Message> take_shown() {
        std::vector<Message> messages;
        // exchange leaves an empty list behind and hands over the old one, so no message is
        // reported twice.
        for (const auto& shown : std::exchange(prompter_.shown, {})) {
            messages.emplace_back(shown.icon, shown.title, shown.text);
        }
        return messages;
    }

    test::TempDir dir_;
    test::ScopedEnv data_env_{"BEXLOR_DATA_DIR", (dir_ / "data").c_str()};
    test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
    updates::testing::UpdateSite site_{dir_.path()};
    // 787666 bytes: three blocks of 262144 and a remainder of 1234, so the length is not a
    // multiple of the block.
    std::string installer_ = installer_bytes(3 * 262144 + 1234);
    test::ScriptedPrompter prompter_;
    // Declared last and so destroyed first, while the prompter it points to is still alive.
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowUpdates, ChecksTellTheUserOnlyWhatAManualCheckFound) {
    // Nothing newer: a manual check (the settings page's button) says so.
    publish(get_app_version());
    check_updates_button(*window_)->click();
    ASSERT_TRUE(check_done());
    // Runs the event loop a little longer, so that a late or second message would be caught by the
    // comparison.
    QTest::qWait(20);
    EXPECT_EQ(take_shown(), (std::vector<Message>{
                                {Icon::Information, "Обновление Tovane", "Установлена последняя версия Tovane."}}));
    // This check also finds nothing newer; its silence is proved by the next take_shown, which
    // must hold the 503 warning alone.
    window_->check_for_updates(false);
    ASSERT_TRUE(check_done());

    // Site unreachable: only a manual check warns.
    site_.on(MANIFEST_PATH, [](const auto&, auto& response) { response.status = 503; });
    window_->check_for_updates(false);
    ASSERT_TRUE(check_done());
    window_->check_for_updates(true);
    ASSERT_TRUE(check_done());
    QTest::qWait(20);
    // Covers three checks since the last comparison, two automatic and one manual, and expects a
    // message from the manual one only.
    EXPECT_EQ(take_shown(), (std::vector<Message>{
                                {Icon::Warning, "Обновление Tovane", "Не удалось проверить наличие обновлений."}}));
    EXPECT_TRUE(dialogs().empty());

    // A second press while the first check still waits for the site.
    auto open = std::make_shared<std::atomic<bool>>(false);
    site_.on(MANIFEST_PATH, updates::testing::held_manifest(manifest_json(NEW_VERSION, installer_).dump(), open, &site_));
    // Earlier checks already fetched the manifest, so the count is compared with this starting
    // value.
    const int requests = site_.request_count(MANIFEST_PATH);
    // The first press starts the check, the second gets the notice and the automatic call stays
    // silent, all while the site holds its answer back.
    check_updates_button(*window_)->click();
    check_updates_button(*window_)->click();
    window_->check_for_updates(false);
    EXPECT_EQ(take_shown(), (std::vector<Message>{
                                {Icon::Information, "Обновление Tovane", "Проверка обновлений уже выполняется."}}));
    open->store(true);
    ASSERT_TRUE(wait_until([&] { return window_->current_update_dialog() != nullptr; }));
    // Three triggers, one request: the two later ones did not reach the site.
    EXPECT_EQ(site_.request_count(MANIFEST_PATH), requests + 1);
}

TEST_F(MainWindowUpdates, AnOfferRaisesItsVisibleDialogAndOpensANewOneOnceItIsHidden) {
    publish(NEW_VERSION);
    window_->check_for_updates(false);
    ASSERT_TRUE(wait_until([&] { return window_->current_update_dialog() != nullptr; }));
    UpdateDialog* first = window_->current_update_dialog();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle().toStdString(), "Обновление Tovane " + NEW_VERSION);

    window_->check_for_updates(true);
    ASSERT_TRUE(check_done());
    QTest::qWait(20);
    EXPECT_EQ(dialogs(), QList<UpdateDialog*>{first});

    first->later_button->click();
    EXPECT_FALSE(first->isVisible());
    window_->check_for_updates(true);
    ASSERT_TRUE(wait_until([&] { return window_->current_update_dialog() != first; }));
    EXPECT_TRUE(window_->current_update_dialog()->isVisible());
    // The hidden dialog stays a child of the window, so both are counted.
    EXPECT_EQ(dialogs().size(), 2u);
    EXPECT_TRUE(take_shown().empty());
}

TEST_F(MainWindowUpdates, ACancelledDownloadShowsNoWarningAndABadOneShowsItTwice) {
    publish(NEW_VERSION);
    window_->check_for_updates(false);
    ASSERT_TRUE(wait_until([&] { return window_->current_update_dialog() != nullptr; }));
    UpdateDialog* dialog = window_->current_update_dialog();

    site_.on(DOWNLOAD_PATH, updates::testing::trickle(installer_, &site_));
    dialog->action_button->click();
    // Waits for visible progress, so that the cancel interrupts a transfer that has already
    // delivered data.
    ASSERT_TRUE(wait_until([&] { return dialog->progress_label->text().startsWith("Загружено "); }));
    EXPECT_GT(dialog->progress_bar->value(), 0);
    dialog->cancel_button->click();
    ASSERT_TRUE(wait_until([&] { return dialog->action_button->isEnabled(); }));
    EXPECT_EQ(dialog->progress_label->text().toStdString(), "Загрузка обновления отменена.");
    EXPECT_EQ(dialog->action_button->text().toStdString(), "Скачать и обновить");
    EXPECT_TRUE(take_shown().empty());

    // Made with the same length as the published installer but other content, so the size matches
    // and the digest does not.
    site_.serve(DOWNLOAD_PATH, installer_bytes(installer_.size(), 4));
    // The enabled button does not prove that the cancelled download has ended, so the retry waits
    // for that too.
    ASSERT_TRUE(wait_until([&] { return !window_->update_checks().download_running(); }));
    dialog->action_button->click();
    ASSERT_TRUE(wait_until([&] { return dialog->action_button->isEnabled(); }));
    EXPECT_EQ(dialog->progress_label->text().toStdString(), "Файл обновления не прошёл проверку SHA-256.");
    EXPECT_EQ(dialog->action_button->text().toStdString(), "Повторить загрузку");
    EXPECT_EQ(take_shown(), (std::vector<Message>{
                                {Icon::Warning, "Обновление Tovane", "Файл обновления не прошёл проверку SHA-256."}}));
}

TEST_F(MainWindowUpdates, InstallingStartsTheHelperAndClosesTheWindow) {
    publish(NEW_VERSION);
    site_.serve(DOWNLOAD_PATH, installer_);
    window_->check_for_updates(false);
    ASSERT_TRUE(wait_until([&] { return window_->current_update_dialog() != nullptr; }));
    UpdateDialog* dialog = window_->current_update_dialog();
    dialog->action_button->click();
    ASSERT_TRUE(wait_until([&] { return dialog->action_button->text() == "Установить"; }));
    EXPECT_EQ(dialog->progress_label->text().toStdString(), "Файл проверен. Можно установить обновление.");

    // No helper beside the program yet: the window stays open and says why.
    dialog->action_button->click();
    // There is no wait here: the failed launch must be reported before click() returns.
    EXPECT_EQ(dialog->progress_label->text().toStdString(), "Не удалось установить обновление.");
    EXPECT_EQ(dialog->action_button->text().toStdString(), "Повторить загрузку");
    EXPECT_EQ(take_shown(), (std::vector<Message>{
                                {Icon::Warning, "Обновление Tovane", "Не удалось установить обновление."}}));
    EXPECT_FALSE(window_->installing_update());
    EXPECT_TRUE(window_->isVisible());

    updates::testing::make_stand_in_program_dir(dir_ / "program");
    // Although the button now offers a repeated download, this click is expected to install
    // straight away; the next checks do not wait.
    dialog->action_button->click();
    EXPECT_TRUE(window_->installing_update());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_TRUE(take_shown().empty());

    // The updates directory lies under BEXLOR_DATA_DIR, which the fixture points into its
    // temporary directory.
    const fs::path version_dir = dir_ / "data" / "updates" / NEW_VERSION;
    ASSERT_TRUE(wait_until([&] { return fs::exists(version_dir / "helper-record"); }));
    // publish does not keep the manifest it builds, so the expected digest is taken from the
    // dialog.
    const updates::UpdateManifest manifest = dialog->manifest;
    // The test process is itself the application here, so its own process id is expected after
    // --pid.
    EXPECT_EQ(lines_of(test::read_file(version_dir / "helper-record")),
              (std::vector<std::string>{
                  fs::canonical(version_dir / "TovaneUpdater.exe").string(), "--pid",
                  std::to_string(QCoreApplication::applicationPid()), "--installer",
                  fs::canonical(version_dir / ("TovaneSetup-" + NEW_VERSION + ".exe")).string(), "--sha256",
                  manifest.sha256, "--size", std::to_string(installer_.size()), "--app",
                  fs::absolute(dir_ / "program" / "Bexlor.exe").string()}));
}

}  // namespace
}  // namespace bexlor::app
