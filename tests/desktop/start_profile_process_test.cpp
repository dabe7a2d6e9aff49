// `Bexlor --start-profile` and `--stop-profile` as real processes: handed to a running instance,
// and as the first start with a remembered account, against the reference account service and a
// stand-in browser.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tools/service_process.h"
#include "launch_fixture.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_book.h"
#include "profiles/storage.h"
#include "remote/instance_client.h"
#include "test_support.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PROFILE = "Работа";

/// A program started by the test, its standard output gathered as it comes.
class Program {
public:
    Program(const QString& path, const QStringList& arguments, const QProcessEnvironment& environment) {
        process_.setProcessEnvironment(environment);
        process_.start(path, arguments);
    }
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    /// Waits, at most `timeout`, for output after the first `after` bytes that contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 60s, std::size_t after = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out().find(text, after) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || process_.state() == QProcess::NotRunning) {
                return out().find(text, after) != std::string::npos;
            }
            process_.waitForReadyRead(100);
        }
        return true;
    }

    /// The exit status once it has ended (-1 when it crashed or outlived `timeout`).
    int finish(std::chrono::milliseconds timeout = 60s) {
        if (!process_.waitForFinished(static_cast<int>(timeout.count()))) {
            ADD_FAILURE() << "still running after " << timeout.count() << " ms";
            return -1;
        }
        out();
        err_ += process_.readAllStandardError().toStdString();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    const std::string& out() {
        out_ += process_.readAllStandardOutput().toStdString();
        return out_;
    }
    const std::string& err() const { return err_; }

private:
    QProcess process_;
    std::string out_;
    std::string err_;
};

class StartProfileProcessTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_ / "runtime");
        fs::permissions(temp_ / "runtime", fs::perms::owner_all);
        // A browser that stays until it is stopped; its arguments name the profile's folder.
        test::write_file(temp_ / "bin" / "chromium", "#!/bin/sh\nfor i in $(seq 600); do sleep 1; done\n");
        fs::permissions(temp_ / "bin" / "chromium", fs::perms::owner_all);

        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.remove("BEXLOR_ENV");
        environment_.remove("DISPLAY");
        environment_.insert("QT_QPA_PLATFORM", "offscreen");
        environment_.insert("PATH", QString::fromStdString((temp_ / "bin").string()) + ":/usr/bin:/bin");
        environment_.insert("BEXLOR_DATA_DIR", QString::fromStdString(data_root().string()));
        environment_.insert("XDG_CONFIG_HOME", QString::fromStdString((temp_ / "config").string()));
        environment_.insert("XDG_DATA_HOME", QString::fromStdString((temp_ / "share").string()));
        environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString((temp_ / "runtime").string()));
        environment_.insert("BEXLOR_API_URL", QString::fromStdString("http://127.0.0.1:" + std::to_string(service_.port())));

        // An account the next start remembers, with one profile made while Bexlor was not running.
        Program registration(driver(), {}, with({{"BEXLOR_TEST_SIGN_IN", "register:start_user:long-password-1"}}));
        ASSERT_EQ(registration.finish(), 0) << registration.err();
        ASSERT_NE(registration.out().find("main_window_shown login=start_user profiles=0"), std::string::npos)
            << registration.out();
        const fs::directory_iterator accounts(data_root() / "account_data");
        ASSERT_NE(accounts, fs::directory_iterator());
        static const profiles::QtIconRenderer renderer;
        profiles::ProfileBook book(profiles::open_store(data_root(), accounts->path().filename().string()), renderer);
        profile_id_ = book.create_profile(nlohmann::ordered_json{{"name", PROFILE}, {"folder_id", ""}, {"proxy", nullptr}});
        profile_dir_ = book.store().profile_dir(profile_id_);
    }

    void TearDown() override {
        if (!profile_dir_.empty()) {
            for (const long pid : test::processes_mentioning(profile_dir_.string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    fs::path data_root() const { return temp_ / "data"; }
    static QString driver() { return QString(BEXLOR_BIN_DIR) + "/desktop_startup_driver"; }
    static QString bexlor() { return QString(BEXLOR_BIN_DIR) + "/Bexlor"; }

    QProcessEnvironment with(const std::vector<std::pair<QString, QString>>& extra) const {
        QProcessEnvironment environment = environment_;
        for (const auto& [name, value] : extra) environment.insert(name, value);
        return environment;
    }

    /// The first instance: the real start-up, saying what its window shows until `stop_file` exists.
    std::unique_ptr<Program> first_instance(const QStringList& arguments = {}) const {
        return std::make_unique<Program>(driver(), arguments,
                                         with({{"BEXLOR_TEST_SIGN_IN", "cancel"},
                                               {"BEXLOR_TEST_WATCH", QString::fromStdString(stop_file().string())}}));
    }
    fs::path stop_file() const { return temp_ / "stop"; }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    /// A second, real Bexlor with these arguments, to its end.
    Run second_bexlor(const QStringList& arguments) const {
        Program second(bexlor(), arguments, environment_);
        const int status = second.finish();
        return {status, second.out(), second.err()};
    }

    test::TempDir temp_;
    test::ServiceProcess service_{temp_ / "service.sqlite3"};
    QProcessEnvironment environment_;
    std::string profile_id_;
    fs::path profile_dir_;
};

TEST_F(StartProfileProcessTest, RunningInstanceStartsAndStopsTheProfileForASecondProcess) {
    const auto first = first_instance();
    const std::string closed = std::string("row ") + PROFILE + "=⚫";
    const std::string open = std::string("row ") + PROFILE + "=🟢";
    ASSERT_TRUE(first->wait_for(closed)) << first->out();

    const Run started = second_bexlor({"--start-profile", PROFILE});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "Профиль запущен.\n");
    EXPECT_TRUE(first->wait_for(open)) << first->out();
    EXPECT_FALSE(test::processes_mentioning(profile_dir_.string()).empty()) << "no browser runs for the profile";

    // Refused with status 2 and the window's words; the running profile stays as it was.
    const struct {
        QStringList arguments;
        std::string message;
    } refusals[] = {
        {{"--start-profile", PROFILE}, "Профиль уже запущен."},
        {{"--start-profile", "нет такого"}, "Профиль не найден: нет такого"},
        {{"--stop-profile", "нет такого"}, "Профиль не найден: нет такого"},
        // Not a request the running instance is asked: the desktop program refuses it itself.
        {{"--start-profile"}, "После --start-profile нужно значение."},
    };
    for (const auto& refusal : refusals) {
        const Run run = second_bexlor(refusal.arguments);
        EXPECT_EQ(run.status, 2) << refusal.arguments.join(' ').toStdString();
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }

    const Run stopped = second_bexlor({"--stop-profile", QString::fromStdString(profile_id_)});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Профиль остановлен.\n");
    EXPECT_TRUE(first->wait_for(closed, 30s, first->out().find(open))) << first->out();

    test::write_file(stop_file(), "");
    EXPECT_EQ(first->finish(), 0) << first->err();
    // One window all along, no sign-in asked, no message box.
    EXPECT_NE(first->out().find("main_windows=1"), std::string::npos);
    EXPECT_EQ(first->out().find("main_windows=2"), std::string::npos) << first->out();
    EXPECT_EQ(first->out().find("sign_in_dialog"), std::string::npos) << first->out();
    EXPECT_EQ(first->out().find("message title="), std::string::npos) << first->out();
}

TEST_F(StartProfileProcessTest, WithoutARunningInstanceItSignsInWithTheRememberedAccountAndStartsTheProfile) {
    const auto first = first_instance({"--start-profile", PROFILE});
    EXPECT_TRUE(first->wait_for(std::string("row ") + PROFILE + "=🟢")) << first->out() << first->err();
    EXPECT_EQ(first->out().rfind("main_window_shown login=start_user profiles=1\n", 0), 0U) << first->out();
    EXPECT_FALSE(test::processes_mentioning(profile_dir_.string()).empty()) << "no browser runs for the profile";
    // The instance it became takes the next request (else quitting would ask about the open profile).
    const Run stopped = second_bexlor({"--stop-profile", PROFILE});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    test::write_file(stop_file(), "");
    EXPECT_EQ(first->finish(), 0) << first->err();
    EXPECT_EQ(first->out().find("message title="), std::string::npos) << first->out();
    EXPECT_EQ(first->out().find("question title="), std::string::npos) << first->out();

    // Nothing to stop when nothing runs, also past the socket file of an instance that crashed:
    // refused, and no window opens.
    const fs::path socket = remote::instance_socket_path(data_root());
    for (const bool crashed : {false, true}) {
        if (crashed) {
            const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << socket;
            ::close(left);
        }
        const Run nothing = second_bexlor({"--stop-profile", PROFILE});
        EXPECT_EQ(nothing.status, 2) << crashed;
        EXPECT_NE(nothing.err.find("не запущен"), std::string::npos) << nothing.err;
    }
}

}  // namespace
}  // namespace bexlor::app
