// The start-up of the desktop application, run as real processes against the reference service.
#include <filesystem>
#include <map>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "../tools/service_process.h"
#include "core/app_paths.h"
#include "platform/windows_instance.h"
#include "test_support.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;

// Runs the start-up driver as a separate process and judges it by its exit code, its printed lines
// and the files it leaves. The tests go through `start()`, which points the child at a temporary
// folder, waits for it to end and returns a `DriverRun`. The folder stays the same throughout a
// test, so repeated `start()` calls act as later launches of one installation; the
// remembered-account tests depend on this. Tests that need a service start their own and pass its
// URL.
struct DriverRun {
    // Stays -1 after a timeout or a crash, so comparing it with 0 fails in both cases.
    int exit_code = -1;
    std::string out;
    std::string err;
};

class StartupTest : public testing::Test {
protected:
    StartupTest() {
        // Only the runtime directory is made here. The data root is left to the program, so a test
        // can take its absence as proof that nothing was written.
        fs::create_directories(runtime_dir());
        // The default mode replaces the permission bits, leaving 0700: a runtime directory must be
        // accessible to its owner alone.
        fs::permissions(runtime_dir(), fs::perms::owner_all);
    }

    fs::path data_root() const { return temp_ / "data"; }
    fs::path runtime_dir() const { return temp_ / "runtime"; }

    /// Runs the start-up with this test's directories; `env` adds or replaces variables.
    DriverRun start(const std::map<QString, QString>& env, const std::string& api_url = "http://127.0.0.1:9") {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A value set on the developer's machine would change the logging under test; a test that
        // wants the variable passes it in `env`.
        environment.remove("BEXLOR_ENV");
        // Lets Qt create windows without a display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("BEXLOR_DATA_DIR", QString::fromStdString(data_root().string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((temp_ / "config").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_dir().string()));
        environment.insert("BEXLOR_API_URL", QString::fromStdString(api_url));
        // Applied last, so a test's value wins over the inherited ones and the ones set above.
        for (const auto& [name, value] : env) {
            environment.insert(name, value);
        }
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QString(BEXLOR_BIN_DIR) + "/desktop_startup_driver", {});
        DriverRun run;
        // After a timeout the child is killed, and the second wait collects it before `process` is
        // destroyed. The failure is not fatal: the caller goes on with the defaults, -1 and empty
        // output.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "start-up did not end within 60 s";
            return run;
        }
        // `exitCode()` has a meaning only after a normal exit, so a crash is mapped to -1.
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput().toStdString();
        run.err = process.readAllStandardError().toStdString();
        return run;
    }

    test::TempDir temp_;
};

TEST_F(StartupTest, SecondStartShowsTheMessageAndTouchesNothing) {
    // This test holds the guard the way a first instance does.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir().c_str());
    // Built after the variable is set, so that this process and the child use the same runtime
    // directory.
    ApplicationMutex first(user_data_dir());
    ASSERT_TRUE(first.acquire());

    const DriverRun run = start({});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "message title=Tovane Browser text=Tovane Browser уже запущен.\n");
    // The second start has to give up before it creates any directory.
    EXPECT_FALSE(fs::exists(data_root()));

    // With the guard released, the same start reaches the sign-in dialog, which shows that the
    // guard alone caused the refusal.
    first.close();
    const DriverRun after = start({});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_NE(after.out.find("sign_in_dialog"), std::string::npos);
}

TEST_F(StartupTest, CancellingSignInExitsWithZeroAndCreatesNoAccountData) {
    const DriverRun run = start({{"BEXLOR_TEST_SIGN_IN", "cancel"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Comparing the whole output also proves that no main window was shown.
    EXPECT_EQ(run.out, "sign_in_dialog error=none\n");
    // The standard directories exist; no account has a directory in them.
    EXPECT_TRUE(fs::is_empty(data_root() / "account_data"));
    const std::string log = test::read_file(data_root() / "logs" / "bexlor.log");
    EXPECT_NE(log.find("application_start version="), std::string::npos);
    EXPECT_NE(log.find("application_paths program_dir="), std::string::npos);
    // Production logging: nothing on the console.
    EXPECT_EQ(run.err.find("INFO bexlor"), std::string::npos);
}

TEST_F(StartupTest, DevelopmentEnvironmentLogsToStandardError) {
    // The spaces and the capital letter are deliberate: the value must still count as the
    // development environment.
    const DriverRun run = start({{"BEXLOR_ENV", " Development "}, {"BEXLOR_TEST_SIGN_IN", "cancel"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("INFO bexlor application_start version="), std::string::npos) << run.err;
}

TEST_F(StartupTest, RegistrationOpensTheAccountAndARefusedRememberedAccountAsksAgain) {
    // Held by pointer so that the service can be destroyed halfway through the test and its port
    // used again.
    auto service = std::make_unique<test::ServiceProcess>(temp_ / "service-a.sqlite3");
    const std::string url = "http://127.0.0.1:" + std::to_string(service->port());

    // The scripted answer has the form action:login:password.
    const DriverRun first = start({{"BEXLOR_TEST_SIGN_IN", "register:first_user:long-password-1"}}, url);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "sign_in_dialog error=none\nmain_window_shown login=first_user profiles=0\n");
    const fs::path remembered = data_root() / "session" / "last-account.json";
    EXPECT_TRUE(fs::exists(remembered));
    // Fatal, because the directory iterator below would throw if the folder were missing.
    ASSERT_TRUE(fs::exists(data_root() / "account_data"));
    EXPECT_EQ(std::distance(fs::directory_iterator(data_root() / "account_data"), fs::directory_iterator()), 1);

    // The remembered account opens without a dialog while the service accepts its token.
    const DriverRun second = start({{"BEXLOR_TEST_SIGN_IN", "cancel"}}, url);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // The script would cancel a dialog, so this output is possible only if none was opened.
    EXPECT_EQ(second.out, "main_window_shown login=first_user profiles=0\n");

    // A service that no longer knows the token: the dialog comes back, the remembered file goes.
    const int port = service->port();
    service->stop();
    service.reset();
    // Same port but a new database: the URL still works, while the account and its token are
    // unknown.
    test::ServiceProcess fresh(temp_ / "service-b.sqlite3", {"--port", std::to_string(port)});
    const DriverRun third = start({{"BEXLOR_TEST_SIGN_IN", "login:first_user:long-password-1"}}, url);
    EXPECT_EQ(third.exit_code, 0) << third.err;
    // `rfind` with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(third.out.rfind("sign_in_dialog error=none\n", 0), 0U) << third.out;
    // The new service has no such account: the dialog shows the service's refusal and stays.
    EXPECT_NE(third.out.find("sign_in_failed error="), std::string::npos) << third.out;
    EXPECT_EQ(third.out.find("sign_in_failed error=\n"), std::string::npos) << "no message shown: " << third.out;
    EXPECT_FALSE(fs::exists(remembered));
}

// The sealed refresh tokens of the data root, by file name.
std::map<std::string, std::string> stored_tokens(const fs::path& data_root) {
    std::map<std::string, std::string> tokens;
    std::error_code error;
    // With the error code overload a missing folder yields an empty map instead of an exception.
    for (const auto& entry : fs::directory_iterator(data_root / "credentials", error)) {
        tokens[entry.path().filename().string()] = test::read_file(entry.path());
    }
    return tokens;
}

TEST_F(StartupTest, OfflineStartKeepsTheAccountAndTheNextStartOpensIt) {
    auto service = std::make_unique<test::ServiceProcess>(temp_ / "service.sqlite3");
    const int port = service->port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const DriverRun first = start({{"BEXLOR_TEST_SIGN_IN", "register:roaming_user:long-password-1"}}, url);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const fs::path remembered = data_root() / "session" / "last-account.json";
    const std::string remembered_before = test::read_file(remembered);
    const auto tokens_before = stored_tokens(data_root());
    // Exactly one token must exist, otherwise the later comparison could pass on two empty maps.
    ASSERT_EQ(tokens_before.size(), 1U);
    service->stop();
    service.reset();

    // The service is down: the dialog says so, and nothing of the session is lost.
    const DriverRun offline = start({{"BEXLOR_TEST_SIGN_IN", "cancel"}}, url);
    EXPECT_EQ(offline.exit_code, 0) << offline.err;
    EXPECT_EQ(offline.out, "sign_in_dialog error=Сервер Tovane отклонил подключение.\n");
    EXPECT_EQ(test::read_file(remembered), remembered_before);
    // Names and contents are compared, so a removed, added or rewritten token is noticed.
    EXPECT_EQ(stored_tokens(data_root()), tokens_before);

    // Back online, the next start opens the account without a password.
    test::ServiceProcess back(temp_ / "service.sqlite3", {"--port", std::to_string(port)});
    // The service is back on the same database, so the stored token is still known; the cancel
    // script shows that no dialog was needed.
    const DriverRun online = start({{"BEXLOR_TEST_SIGN_IN", "cancel"}}, url);
    EXPECT_EQ(online.exit_code, 0) << online.err;
    EXPECT_EQ(online.out, "main_window_shown login=roaming_user profiles=0\n");
}

}  // namespace
}  // namespace bexlor::app
