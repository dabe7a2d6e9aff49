// Bexlor as a real process that signs in through the real dialog (BEXLOR_TEST_LOGIN and
// BEXLOR_TEST_PASSWORD), signs out from the main window answering Yes, and then closes the
// sign-in dialog that follows. Every step reports on standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "accounts/auth_dialog.h"
#include "accounts/remote_api.h"
#include "app/app.h"
#include "app/main_window.h"
#include "window_parts.h"
#include "app/prompter.h"
#include "driver_output.h"

namespace {

using bexlor::test::say;

using bexlor::accounts::Account;
using bexlor::accounts::AuthDialog;
using bexlor::accounts::AuthError;

std::optional<Account> sign_in(bexlor::accounts::RemoteAccountStore& client, const std::optional<AuthError>& error) {
    AuthDialog dialog(client, nullptr, {.start_with_registration = false, .initial_error = error});
    QObject::connect(&dialog, &AuthDialog::request_finished, &dialog, [&] {
        if (dialog.result() != QDialog::Accepted) {
            say("sign_in_failed");
            dialog.reject();
        }
    });
    QTimer::singleShot(0, &dialog, [&] {
        dialog.field_edit(bexlor::accounts::LOGIN_FIELD)->setText(std::getenv("BEXLOR_TEST_LOGIN"));
        dialog.field_edit(bexlor::accounts::PASSWORD_FIELD)->setText(std::getenv("BEXLOR_TEST_PASSWORD"));
        dialog.submit();
    });
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.account();
}

// Closes the first sign-in dialog that opens, the way a user closes its window.
void close_next_sign_in_dialog() {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll] {
        if (auto* dialog = qobject_cast<AuthDialog*>(QApplication::activeModalWidget())) {
            poll->stop();
            say("sign_in_dialog_after_logout");
            dialog->close();
        }
    });
    poll->start(20);
}

}  // namespace

int main(int argc, char** argv) {
    bexlor::test::PrintingPrompter prompter(/*answer=*/true, /*with_question_text=*/false);
    bexlor::app::StartupHooks hooks;
    hooks.prompter = &prompter;
    hooks.sign_in = sign_in;
    hooks.main_window_shown = [](bexlor::app::MainWindow& window) {
        say("main_window_shown login=" + window.signed_in_account().login);
        QTimer::singleShot(0, &window, [&window] {
            close_next_sign_in_dialog();
            logout_button(window)->click();
            say("logout_returned");
        });
    };
    const int status = bexlor::app::run_entry(argc, argv, hooks);
    say("event_loop_ended");
    return status;
}
