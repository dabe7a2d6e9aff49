// Switching accounts and signing out in the open window, against the reference account service
// with two accounts that both have data.
#include <optional>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "../tools/service_process.h"
#include "accounts/auth_dialog.h"
#include "accounts/remembered_account.h"
#include "accounts/remote_api.h"
#include "fake_session.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::test {
namespace {

namespace fs = std::filesystem;
using accounts::AuthDialog;

const char* const PASSWORD = "long-password-1";

Json profile(const std::string& id, const std::string& name) {
    return Json{{"id", id}, {"name", name}, {"folder_id", ""}, {"selected", false}, {"proxy_id", ""}};
}

void sign_in(AuthDialog& dialog, const std::string& login) {
    dialog.field_edit(accounts::LOGIN_FIELD)->setText(QString::fromStdString(login));
    dialog.field_edit(accounts::PASSWORD_FIELD)->setText(PASSWORD);
    dialog.submit();
}

class AccountSwitchTest : public WindowFixture {
protected:
    void SetUp() override {
        service_ = std::make_unique<ServiceProcess>(temp_ / "service.sqlite3");
        client_.emplace("http://127.0.0.1:" + std::to_string(service_->port()));
        alpha_ = client_->register_account("alpha_user", PASSWORD);
        beta_ = client_->register_account("beta_user", PASSWORD);
        client_->activate_account(alpha_.id);
        beta_storage_ = client_->storage_account_id(beta_);

        // Beta's data, written before anyone opens them.
        const fs::path beta_dir = profiles::account_data_dir(temp_.path(), beta_storage_);
        fs::create_directories(beta_dir / "profiles");
        write_file(beta_dir / "profiles.json", Json::array({profile("b1", "Beta one"), profile("b2", "Beta two")}).dump());
        write_file(beta_dir / "folders.json", Json::array({{{"id", "fb"}, {"name", "Beta folder"}}}).dump());

        // Alpha opened as the start-up does, claiming the data of a version without accounts.
        write_file(temp_ / "profiles.json", Json::array({profile("legacy", "From before accounts")}).dump());
        storage_account_ = client_->storage_account_id(alpha_);
        profiles::ProfileStore alpha_store(temp_.path(), storage_account_);
        ASSERT_TRUE(alpha_store.claim_legacy_storage());
        alpha_store.ensure_storage();
        write_list("folders.json", Json::array({{{"id", "fa"}, {"name", "Alpha folder"}}}));
        accounts::save_remembered_account(alpha_);

        window_ = open_window(&*client_, alpha_);
        window_->show();
    }

    std::vector<std::string> profile_names() const { return column(profile_table(*window_), 1); }

    std::shared_ptr<FakeBrowser> run_fake(const std::string& id) {
        auto browser = std::make_shared<FakeBrowser>();
        window_->adopt_session(id, std::make_unique<FakeSession>(browser));
        return browser;
    }

    void expect_alpha_in_place() {
        EXPECT_EQ(window_->signed_in_account().id, alpha_.id);
        EXPECT_EQ(account_label(*window_)->text().toStdString(), "alpha_user");
        EXPECT_EQ(profile_names(), (std::vector<std::string>{"From before accounts"}));
        EXPECT_EQ(client_->active_account_id(), alpha_.id);
        EXPECT_EQ(window_->store().account(), storage_account_);
        ASSERT_TRUE(accounts::load_remembered_account());
        EXPECT_EQ(accounts::load_remembered_account()->id, alpha_.id);
    }

    std::unique_ptr<ServiceProcess> service_;
    std::optional<accounts::RemoteAccountStore> client_;
    accounts::Account alpha_, beta_;
    std::string beta_storage_;
    std::unique_ptr<app::MainWindow> window_;
};

TEST_F(AccountSwitchTest, CancelledOrSameAccountSwitchChangesNothing) {
    on_next_dialog<AuthDialog>([](AuthDialog& dialog) { dialog.reject(); });
    switch_account_button(*window_)->click();

    on_next_dialog<AuthDialog>([](AuthDialog& dialog) { sign_in(dialog, "alpha_user"); });
    window_->switch_account();
    EXPECT_TRUE(prompter_.shown.empty());

    const auto first = run_fake("legacy");
    const auto second = run_fake("other");
    on_next_dialog<AuthDialog>([](AuthDialog& dialog) { sign_in(dialog, "beta_user"); });
    window_->switch_account();
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Сменить аккаунт");
    EXPECT_EQ(prompter_.shown[0].text, "Открыто профилей: 2.\nОстановить их и войти в другой аккаунт?");
    EXPECT_EQ(first->terminated + second->terminated, 0);
    EXPECT_EQ(window_->session_count(), 2U);
    expect_alpha_in_place();
    // Beta's sign-in stays with the client for later.
    EXPECT_TRUE(client_->token_pair(beta_.id).has_value());
}

TEST_F(AccountSwitchTest, SwitchStopsProfilesAndShowsTheOtherAccount) {
    const auto running = run_fake("legacy");
    app::MainWindow& window = *window_;
    ASSERT_TRUE(show_folder(window, "fa"));
    prompter_.answers = {true};
    on_next_dialog<AuthDialog>([&](AuthDialog& dialog) {
        EXPECT_EQ(dialog.parentWidget(), &window);
        EXPECT_FALSE(dialog.registration_mode());
        sign_in(dialog, "beta_user");
    });
    window.switch_account();

    EXPECT_EQ(window.session_count(), 0U);
    ASSERT_TRUE(wait_until_idle(window));  // the stop runs in the background
    EXPECT_EQ(running->terminated, 1);
    EXPECT_EQ(window.signed_in_account().id, beta_.id);
    EXPECT_EQ(window.store().account(), beta_storage_);
    EXPECT_EQ(account_label(window)->text().toStdString(), "beta_user");
    EXPECT_EQ(window.current_folder(), app::ALL_PROFILES_FOLDER);
    // The legacy data stay with the account that claimed them.
    EXPECT_EQ(profile_names(), (std::vector<std::string>{"Beta one", "Beta two"}));
    EXPECT_EQ(folder_entries(window)[2], "📁  Beta folder   0");
    EXPECT_EQ(client_->active_account_id(), beta_.id);
    ASSERT_TRUE(accounts::load_remembered_account());
    EXPECT_EQ(accounts::load_remembered_account()->id, beta_.id);
    // The record normalisation ran over the new lists and saved them.
    EXPECT_TRUE(read_list("profiles.json")[0].contains("window_icon"));
    // Alpha stays signed in at the client.
    EXPECT_TRUE(client_->token_pair(alpha_.id).has_value());
}

TEST_F(AccountSwitchTest, SwitchWhoseDataCannotBeOpenedGoesBackAndWarns) {
    // Where beta's profile directories belong there is a file: the store cannot be prepared.
    fs::remove_all(profiles::account_data_dir(temp_.path(), beta_storage_) / "profiles");
    write_file(profiles::account_data_dir(temp_.path(), beta_storage_) / "profiles", "not a directory");

    on_next_dialog<AuthDialog>([](AuthDialog& dialog) { sign_in(dialog, "beta_user"); });
    window_->switch_account();

    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Tovane Browser");
    EXPECT_EQ(prompter_.shown[0].text.rfind("Не удалось открыть данные аккаунта:\n", 0), 0U) << prompter_.shown[0].text;
    EXPECT_GT(prompter_.shown[0].text.size(), std::string("Не удалось открыть данные аккаунта:\n").size());
    expect_alpha_in_place();
    EXPECT_EQ(folder_entries(*window_)[2], "📁  Alpha folder   0");
}

TEST_F(AccountSwitchTest, SignOutRefusedByAnUnreachableServiceKeepsEverything) {
    const auto running = run_fake("legacy");
    service_->stop();
    prompter_.answers = {true};
    logout_button(*window_)->click();

    ASSERT_EQ(prompter_.shown.size(), 2U);
    EXPECT_EQ(prompter_.shown[0].title, "Выйти из аккаунта");
    EXPECT_EQ(prompter_.shown[0].text, "Выйти из аккаунта «alpha_user»?\n\nОткрыто профилей: 1.\nОни будут остановлены.");
    EXPECT_EQ(prompter_.shown[1].text, "Не удалось выйти:\nНе удалось безопасно завершить сессию.");
    ASSERT_TRUE(wait_until_idle(*window_));
    EXPECT_EQ(running->terminated, 1);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(timer(*window_)->isActive());
    expect_alpha_in_place();
}

TEST_F(AccountSwitchTest, SignOutThenSignInToTheOtherAccountShowsItsData) {
    ASSERT_TRUE(show_folder(*window_, "fa"));
    fs::remove(file("folders.json"));  // every list is written again before the sign-out
    const QRect geometry = window_->geometry();
    prompter_.answers = {true};
    bool hidden = false, timer_stopped = false, forgotten = false;
    QRect dialog_geometry;
    on_next_dialog<AuthDialog>([&](AuthDialog& dialog) {
        hidden = !window_->isVisible();
        timer_stopped = !timer(*window_)->isActive();
        forgotten = !fs::exists(accounts::remembered_account_path());
        dialog_geometry = dialog.geometry();
        EXPECT_EQ(dialog.parentWidget(), nullptr);
        EXPECT_TRUE(dialog.general_error_label()->text().isEmpty());
        // Signed out, often to sign in again: the login is there already.
        EXPECT_EQ(dialog.field_edit(accounts::LOGIN_FIELD)->text(), "alpha_user");
        EXPECT_TRUE(dialog.field_edit(accounts::PASSWORD_FIELD)->text().isEmpty());
        sign_in(dialog, "beta_user");
    });
    window_->logout_account();

    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].text, "Выйти из аккаунта «alpha_user»?");
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(timer_stopped);
    EXPECT_TRUE(forgotten);
    EXPECT_EQ(dialog_geometry, geometry);
    // Alpha's lists were saved before the sign-out, and its session is over at the service.
    EXPECT_EQ(Json::parse(read_file(profiles::account_data_dir(temp_.path(), storage_account_) / "folders.json"))[0]["name"],
              "Alpha folder");
    EXPECT_FALSE(client_->token_pair(alpha_.id).has_value());

    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(timer(*window_)->isActive());
    EXPECT_EQ(timer(*window_)->interval(), 900);
    EXPECT_FALSE(window_->shutdown_done());
    EXPECT_EQ(account_label(*window_)->text().toStdString(), "beta_user");
    EXPECT_EQ(window_->current_folder(), app::ALL_PROFILES_FOLDER);
    EXPECT_EQ(profile_names(), (std::vector<std::string>{"Beta one", "Beta two"}));
    EXPECT_EQ(client_->active_account_id(), beta_.id);
    ASSERT_TRUE(accounts::load_remembered_account());
    EXPECT_EQ(accounts::load_remembered_account()->id, beta_.id);
}

TEST_F(AccountSwitchTest, AfterSignOutAFailedOpeningAsksAgainAndCancelClosesTheWindow) {
    fs::remove_all(profiles::account_data_dir(temp_.path(), beta_storage_) / "profiles");
    write_file(profiles::account_data_dir(temp_.path(), beta_storage_) / "profiles", "not a directory");
    prompter_.answers = {true};
    QString second_error;
    on_next_dialog<AuthDialog>([&](AuthDialog& dialog) {
        sign_in(dialog, "beta_user");
        // The sign-in answers later; until then this dialog is still the modal one.
        QObject::connect(&dialog, &QDialog::finished, [&] {
            on_next_dialog<AuthDialog>([&](AuthDialog& again) {
                second_error = again.general_error_label()->text();
                again.reject();
            });
        });
    });
    window_->logout_account();

    EXPECT_FALSE(second_error.isEmpty());
    EXPECT_TRUE(window_->shutdown_done());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(fs::exists(accounts::remembered_account_path()));
    EXPECT_EQ(prompter_.shown.size(), 1U);
}

}  // namespace
}  // namespace bexlor::test
