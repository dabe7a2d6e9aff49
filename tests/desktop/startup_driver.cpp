// The Bexlor start-up as a real process, with the user replaced: message boxes and the sign-in
// dialog report on standard output. BEXLOR_TEST_SIGN_IN says what the "user" does in the dialog:
// "cancel", or "register:LOGIN:PASSWORD" / "login:LOGIN:PASSWORD" typed into the real dialog.
// Once the main window is shown the program quits; with BEXLOR_TEST_WATCH=<file> it stays, says
// each change of the profiles' status column and of the number of main windows, and quits once
// that file exists (or after two minutes). BEXLOR_TEST_CONNECT_TO and BEXLOR_TEST_CA_FILE send
// the external IP check to a test server (one "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entry).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QTableWidget>
#include <QTimer>

#include <filesystem>
#include <map>
#include <memory>

#include "accounts/auth_dialog.h"
#include "accounts/remote_api.h"
#include "app/app.h"
#include "app/main_window.h"
#include "app/prompter.h"
#include "driver_output.h"
#include "platform/http_client_testing.h"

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

/// Reports what the window shows until the test lets it go.
void watch(bexlor::app::MainWindow& window, const std::filesystem::path& stop_file) {
    constexpr int INTERVAL_MS = 50;
    constexpr int MAX_TICKS = 120000 / INTERVAL_MS;
    auto* timer = new QTimer(&window);
    auto shown = std::make_shared<std::map<std::string, std::string>>();
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, &window, [&window, stop_file, shown, ticks] {
        std::map<std::string, std::string> now;
        int windows = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<bexlor::app::MainWindow*>(widget) != nullptr && widget->isVisible()) ++windows;
        }
        now["main_windows"] = std::to_string(windows);
        if (const auto* table = window.findChild<QTableWidget*>("profileTable")) {
            for (int row = 0; row < table->rowCount(); ++row) {
                if (table->item(row, 1) != nullptr && table->item(row, 4) != nullptr) {
                    now["row " + table->item(row, 1)->text().toStdString()] = table->item(row, 4)->text().toStdString();
                }
            }
        }
        for (const auto& [what, value] : now) {
            if ((*shown)[what] != value) say(what + "=" + value);
        }
        *shown = std::move(now);
        if (std::filesystem::exists(stop_file) || ++*ticks > MAX_TICKS) QApplication::quit();
    });
    timer->start(INTERVAL_MS);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* connect_to = std::getenv("BEXLOR_TEST_CONNECT_TO"); connect_to != nullptr && connect_to[0] != 0) {
        const char* ca_file = std::getenv("BEXLOR_TEST_CA_FILE");
        bexlor::platform::testing::set_http_test_routing({{connect_to}, ca_file != nullptr ? ca_file : ""});
    }
    bexlor::test::PrintingPrompter prompter(/*answer=*/false, /*with_question_text=*/true);
    bexlor::app::StartupHooks hooks;
    hooks.prompter = &prompter;
    hooks.sign_in = sign_in;
    hooks.main_window_shown = [](bexlor::app::MainWindow& window) {
        say("main_window_shown login=" + window.signed_in_account().login + " profiles=" + std::to_string(window.book().profiles().size()));
        if (const char* stop_file = std::getenv("BEXLOR_TEST_WATCH"); stop_file != nullptr && stop_file[0] != 0) {
            watch(window, stop_file);
            return;
        }
        QTimer::singleShot(0, qApp, &QApplication::quit);
    };
    return bexlor::app::run_entry(argc, argv, hooks);
}
