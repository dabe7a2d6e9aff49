// Signing out and then closing the sign-in dialog ends the program, as a real process.
#include <filesystem>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "../tools/service_process.h"
#include "test_support.h"

namespace bexlor::test {
namespace {

namespace fs = std::filesystem;

TEST(LogoutProcessTest, ClosingTheSignInDialogAfterSignOutEndsTheProgramWithStatusZero) {
    TempDir temp;
    ServiceProcess service(temp / "service.sqlite3");
    // The account has to exist before the driver starts, because the driver signs in with this
    // login and password through the real dialog. 201 is HTTP's Created.
    ASSERT_EQ(service.register_account("leaving_user", "long-password-1").status, 201);
    fs::create_directories(temp / "runtime");
    // The permissions are replaced, not added to, which leaves access to the owner alone, as the
    // XDG rules require of a runtime directory.
    fs::permissions(temp / "runtime", fs::perms::owner_all);

    // The child inherits the caller's environment, and the entries below override it: data,
    // configuration and runtime paths all lead into the temporary directory, so the run does not
    // use the user's own.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("BEXLOR_ENV");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("BEXLOR_DATA_DIR", QString::fromStdString((temp / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((temp / "config").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((temp / "runtime").string()));
    environment.insert("BEXLOR_API_URL", QString::fromStdString("http://127.0.0.1:" + std::to_string(service.port())));
    environment.insert("BEXLOR_TEST_LOGIN", "leaving_user");
    environment.insert("BEXLOR_TEST_PASSWORD", "long-password-1");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString(BEXLOR_BIN_DIR) + "/desktop_logout_driver", {});
    // Also false when the program could not be started, not only after 60 s. The kill is followed
    // by a short wait so that the process has ended before its output is read and the QProcess is
    // destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        FAIL() << "the program did not end within 60 s: " << process.readAllStandardOutput().toStdString();
    }
    // The order of the lines matters: "logout_returned" comes after the dialog's line because the
    // click returns only once the sign-in dialog that follows the sign-out has been closed.
    const std::string out = process.readAllStandardOutput().toStdString();
    // Checked apart from the exit code, which means something only if the process did not crash.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // One question (the sign-out), no second one about running profiles when the window closes.
    EXPECT_EQ(out, "main_window_shown login=leaving_user\n"
                   "question title=Выйти из аккаунта\n"
                   "sign_in_dialog_after_logout\n"
                   "logout_returned\n"
                   "event_loop_ended\n");
    EXPECT_FALSE(fs::exists(temp / "data" / "session" / "last-account.json"));
}

}  // namespace
}  // namespace bexlor::test
