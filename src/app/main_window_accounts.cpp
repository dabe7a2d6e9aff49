// Switching to another account and signing out, both into the same window: running profiles
// stop first, then the other account's lists replace the current ones.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "accounts/auth_dialog.h"
#include "accounts/remembered_account.h"
#include "accounts/remote_api.h"
#include "core/app_logging.h"
#include "core/app_paths.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "app/qt_text.h"
#include "profiles/profile_book.h"
#include "profiles/storage.h"

namespace bexlor::app {

namespace {

void remember(const accounts::Account& account) {
    // The account is open either way; a missing file only means the dialog at the next start.
    try {
        accounts::save_remembered_account(account);
    } catch (const std::exception&) {
        get_logger("bexlor").log_failure(LogLevel::Warning, std::current_exception(), "remembered_account_not_saved");
    }
}

}  // namespace

void MainWindow::connect_account_actions() {
    connect(switch_account_button, &QPushButton::clicked, this, [this] { run_guarded([this] { switch_account(); }); });
    connect(logout_button, &QPushButton::clicked, this, [this] { run_guarded([this] { logout_account(); }); });
}

std::vector<std::string> MainWindow::running_profile_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, session] : processes) {
        if (is_running(id)) {
            ids.push_back(id);
        }
    }
    return ids;
}

void MainWindow::stop_all_sessions() {
    // Starts and checks under way belong to this account too: starts stop their browser as soon
    // as it is up, checks end at once.
    cancel_background_work();
    // Also the sessions whose browser ended since the last poll: they belong to this account.
    std::vector<std::string> ids;
    for (const auto& [id, session] : processes) {
        ids.push_back(id);
    }
    for (const std::string& id : ids) {
        close_profile(id);
    }
}

MainWindow::AccountData MainWindow::open_account_data(const accounts::Account& next) {
    AccountData opened;
    opened.account = next;
    account_store->activate_account(next.id);
    opened.book = std::make_unique<profiles::ProfileBook>(
        profiles::open_store(user_data_dir(), account_store->storage_account_id(next)), icon_renderer_);
    return opened;
}

void MainWindow::show_account(AccountData opened) {
    ++account_generation_;
    account = std::move(opened.account);
    book_ = std::move(opened.book);  // the previous book writes what it still holds
    watch_saves();
    current_folder_id = ALL_PROFILES_FOLDER;
    shutdown_complete = false;
    migrate_legacy_data();
    account_label->setText(qstr(account.login));
    refresh_all();
    remember(account);
    if (profiles_loaded) profiles_loaded();
}

namespace {

/// Marks the window as changing accounts for as long as the change runs.
class AccountSwitchMark {
public:
    explicit AccountSwitchMark(bool& flag) : flag_(flag) { flag_ = true; }
    ~AccountSwitchMark() { flag_ = false; }
    AccountSwitchMark(const AccountSwitchMark&) = delete;
    AccountSwitchMark& operator=(const AccountSwitchMark&) = delete;

private:
    bool& flag_;
};

}  // namespace

void MainWindow::switch_account() {
    const AccountSwitchMark mark(account_switching);
    accounts::AuthDialog dialog(*account_store, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.account()) {
        return;
    }
    const accounts::Account next = *dialog.account();
    if (next.id == account.id) {
        return;
    }
    const std::vector<std::string> running = running_profile_ids();
    if (!running.empty()) {
        const QString question =
            QString("Открыто профилей: %1.\nОстановить их и войти в другой аккаунт?").arg(running.size());
        if (!prompter_.ask(this, Prompter::Icon::Question, "Сменить аккаунт", question)) {
            return;
        }
    }
    stop_all_sessions();

    const accounts::Account previous = account;
    AccountData opened;
    try {
        opened = open_account_data(next);
    } catch (const std::exception& error) {
        // The window still shows the previous account and its store: the client goes back to it.
        try {
            account_store->activate_account(previous.id);
        } catch (const std::exception&) {
            get_logger("bexlor").log_failure(LogLevel::Error, std::current_exception(), "account_rollback_failed");
        }
        warn(qstr(std::string("Не удалось открыть данные аккаунта:\n") + error.what()));
        return;
    }
    show_account(std::move(opened));
}

void MainWindow::logout_account() {
    const AccountSwitchMark mark(account_switching);
    const std::size_t running = running_profile_ids().size();
    QString question = qstr("Выйти из аккаунта «" + account.login + "»?");
    if (running > 0) {
        question += QString("\n\nОткрыто профилей: %1.\nОни будут остановлены.").arg(running);
    }
    if (!prompter_.ask(this, Prompter::Icon::Question, "Выйти из аккаунта", question)) {
        return;
    }
    stop_all_sessions();
    book_->save_all();

    try {
        account_store->logout(account.id);
    } catch (const accounts::AuthError& error) {
        warn(qstr("Не удалось выйти:\n" + error.message()));
        return;
    } catch (const std::exception& error) {
        warn(qstr(std::string("Не удалось выйти:\n") + error.what()));
        return;
    }

    accounts::clear_remembered_account();
    timer->stop();
    hide();

    std::optional<accounts::AuthError> last_error;
    AccountData opened;
    // Signing in again, often as the same person: the login is there already.
    const std::string previous_login = account.login;
    while (true) {
        accounts::AuthDialog dialog(*account_store, nullptr,
                                    {.start_with_registration = false, .initial_error = last_error,
                                     .initial_login = previous_login});
        dialog.setGeometry(geometry());
        if (dialog.exec() != QDialog::Accepted || !dialog.account()) {
            shutdown_complete = true;
            close();
            QApplication::quit();
            return;
        }
        try {
            opened = open_account_data(*dialog.account());
            break;
        } catch (const accounts::AuthError& error) {
            last_error = error;
        } catch (const std::exception& error) {
            // With the window hidden, the dialog is the only place left to say what went wrong.
            last_error = accounts::AuthError(error.what());
        }
    }
    show_account(std::move(opened));
    timer->start(RUN_STATE_INTERVAL_MS);
    show();
    raise();
    activateWindow();
}

}  // namespace bexlor::app
