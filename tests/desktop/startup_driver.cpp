// The Bexlor start-up as a real process, with the user replaced: message boxes and the sign-in
// dialog report on standard output. BEXLOR_TEST_SIGN_IN says what the "user" does in the dialog:
// "cancel", or "register:LOGIN:PASSWORD" / "login:LOGIN:PASSWORD" typed into the real dialog.
// Once the main window is shown the program quits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QTimer>

#include "accounts/auth_dialog.h"
#include "accounts/remote_api.h"
#include "app/app.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "driver_output.h"

namespace {

using bexlor::test::say;

using bexlor::accounts::Account;
using bexlor::accounts::AuthDialog;
using bexlor::accounts::AuthError;

std::optional<Account> sign_in(bexlor::accounts::RemoteAccountStore& client, const std::optional<AuthError>& error) {
    say("sign_in_dialog error=" + (error ? error->user_message() : std::string("none")));
    const char* script = std::getenv("BEXLOR_TEST_SIGN_IN");
    const QStringList parts = QString(script != nullptr ? script : "cancel").split(':');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    AuthDialog dialog(client, nullptr,
                      {.start_with_registration = parts[0] == "register", .initial_error = error});
    QObject::connect(&dialog, &AuthDialog::request_finished, &dialog, [&] {
        if (dialog.result() != QDialog::Accepted) {
            const QString shown = dialog.general_error_label()->text() +
                                  dialog.field_error_label(bexlor::accounts::LOGIN_FIELD)->text();
            say("sign_in_failed error=" + shown.toStdString());
            dialog.reject();
        }
    });
    QTimer::singleShot(0, &dialog, [&] {
        dialog.field_edit(bexlor::accounts::LOGIN_FIELD)->setText(parts[1]);
        dialog.field_edit(bexlor::accounts::PASSWORD_FIELD)->setText(parts[2]);
        dialog.field_edit(bexlor::accounts::PASSWORD_REPEAT_FIELD)->setText(parts[2]);
        dialog.submit();
    });
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.account();
}

}  // namespace

int main(int argc, char** argv) {
    bexlor::test::PrintingPrompter prompter(/*answer=*/false, /*with_question_text=*/true);
    bexlor::app::StartupHooks hooks;
    hooks.prompter = &prompter;
    hooks.sign_in = sign_in;
    hooks.main_window_shown = [](bexlor::app::MainWindow& window) {
        say("main_window_shown login=" + window.signed_in_account().login + " profiles=" + std::to_string(window.book().profiles().size()));
        QTimer::singleShot(0, qApp, &QApplication::quit);
    };
    return bexlor::app::run_entry(argc, argv, hooks);
}
