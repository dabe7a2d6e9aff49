// `Bexlor --start-profile` and `--stop-profile` as real processes: handed to a running instance,
// and as the first start with a remembered account, against the reference account service and a
// stand-in browser.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tools/service_process.h"
#include "ip_echo_server.h"
#include "launch/running_browser.h"
#include "launch_fixture.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_book.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"
#include "remote/instance_client.h"
#include "test_support.h"
#include "wait_until.h"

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

    /// Ends it as a crash would (SIGKILL), and reaps it.
    void kill() {
        process_.kill();
        process_.waitForFinished(5000);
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

/// The agent port a browser process was pointed at, read from its command line.
std::optional<int> proxy_port_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string prefix = "--proxy-server=http://127.0.0.1:";
    for (std::string argument; std::getline(in, argument, '\0');) {
        if (argument.starts_with(prefix)) return std::stoi(argument.substr(prefix.size()));
    }
    return std::nullopt;
}

/// The process ID the stand-in browser wrote into its folder's lock (its shell's own, never one of
/// the short-lived copies it forks), or 0.
long lock_pid(const fs::path& data_dir) {
    std::error_code ec;
    const std::string target = fs::read_symlink(data_dir / "SingletonLock", ec).string();
    return ec ? 0 : std::stol(target.substr(target.rfind('-') + 1));
}

/// lock_pid once the stand-in has written its lock (it starts before it writes it), or 0.
long wait_for_lock_pid(const fs::path& data_dir) {
    long pid = 0;
    test::wait_until([&] { return (pid = lock_pid(data_dir)) != 0; }, 10s);
    return pid;
}

/// Field `field` (1-based, as proc(5) counts) of a /proc/<pid>/stat line, or null. No allocation:
/// a forked child uses it.
const char* stat_field(const char* stat, int field) {
    const char* at = std::strrchr(stat, ')');
    if (at == nullptr) return nullptr;
    for (int i = 2; i < field; ++i) {
        at = std::strchr(at + 1, ' ');
        if (at == nullptr) return nullptr;
    }
    return at + 1;
}

/// Reads /proc/<pid>/stat into `buffer`; false when the process is gone.
bool read_stat(const char* file, char* buffer, std::size_t size) {
    const int fd = ::open(file, O_RDONLY);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buffer, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = 0;
    return true;
}

/// Another user (nobody) binding the given loopback ports over and over, as an attacker waiting
/// for a crash would. Forked from a root test; the child makes only system calls on memory
/// prepared before the fork.
class PortTaker {
public:
    /// `browsers[i]` is the browser pointed at `ports[i]`.
    PortTaker(const std::vector<int>& ports, const std::vector<long>& browsers, std::chrono::milliseconds duration)
        : ports_(ports), taken_(ports.size(), 0) {
        // Process IDs come round again quickly on a busy machine: a browser is known by its start time too.
        for (const long pid : browsers) {
            stat_files_.push_back("/proc/" + std::to_string(pid) + "/stat");
            char stat[1024];
            const char* started = read_stat(stat_files_.back().c_str(), stat, sizeof(stat)) ? stat_field(stat, 22) : nullptr;
            start_times_.push_back(started != nullptr ? std::strtoull(started, nullptr, 10) : 0);
        }
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            run(ends[1], duration);
            ::_exit(0);
        }
        ::close(ends[1]);
        verdicts_ = ends[0];
    }
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;

    /// Once per port: 'F' when it was taken while its browser still ran, 'B' when it was taken only
    /// after its browser had ended. "X": the child could not become nobody.
    std::string finish() {
        std::string verdicts;
        char buffer[64];
        for (ssize_t n; (n = ::read(verdicts_, buffer, sizeof(buffer))) > 0;) verdicts.append(buffer, static_cast<std::size_t>(n));
        ::close(verdicts_);
        ::waitpid(pid_, nullptr, 0);
        return verdicts;
    }

private:
    void run(int out, std::chrono::milliseconds duration) {
        constexpr uid_t NOBODY = 65534;
        if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
            (void)!::write(out, "X", 1);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                if (taken_[i] != 0) continue;
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                const int yes = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(static_cast<uint16_t>(ports_[i]));
                if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0) {
                    taken_[i] = browser_running(i) ? 'F' : 'B';
                    (void)!::write(out, &taken_[i], 1);
                }
                ::close(fd);
            }
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
    }

    bool browser_running(std::size_t i) const {
        char stat[1024];
        if (!read_stat(stat_files_[i].c_str(), stat, sizeof(stat))) return false;
        const char* state = stat_field(stat, 3);
        const char* started = stat_field(stat, 22);
        if (state == nullptr || started == nullptr || *state == 'Z' || *state == 'X') return false;
        return std::strtoull(started, nullptr, 10) == start_times_[i];
    }

    std::vector<int> ports_;
    std::vector<char> taken_;
    std::vector<std::string> stat_files_;
    std::vector<unsigned long long> start_times_;
    pid_t pid_ = -1;
    int verdicts_ = -1;
};

class StartProfileProcessTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_ / "runtime");
        fs::permissions(temp_ / "runtime", fs::perms::owner_all);
        // A browser that stays until it is stopped; its arguments name the profile's folder, where
        // it leaves Chromium's lock: a link to "<host name>-<process ID>".
        test::write_file(temp_ / "bin" / "chromium",
                         "#!/bin/sh\nfor a; do case $a in --user-data-dir=*) dir=${a#--user-data-dir=};; esac; done\n"
                         "ln -sfn \"$(cat /proc/sys/kernel/hostname)-$$\" \"$dir/SingletonLock\"\n"
                         "for i in $(seq 600); do sleep 1; done\n");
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
        // Browsers and agents alike name a folder of the data root.
        for (const long pid : test::processes_mentioning(data_root().string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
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

TEST_F(StartProfileProcessTest, ARuntimeFolderTooDeepForASocketAddressStillTakesTheHandOver) {
    // A private runtime folder whose socket path would not fit the 108 bytes of an address.
    const fs::path deep = temp_ / "runtime" / std::string(60, 'r') / std::string(60, 'u');
    fs::create_directories(deep);
    fs::permissions(deep, fs::perms::owner_all);
    environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString(deep.string()));

    const auto first = first_instance();
    const std::string open = std::string("row ") + PROFILE + "=🟢";
    ASSERT_TRUE(first->wait_for(std::string("row ") + PROFILE + "=⚫")) << first->out();
    const Run started = second_bexlor({"--start-profile", PROFILE});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "Профиль запущен.\n");
    EXPECT_TRUE(first->wait_for(open)) << first->out();
    const Run stopped = second_bexlor({"--stop-profile", PROFILE});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    test::write_file(stop_file(), "");
    EXPECT_EQ(first->finish(), 0) << first->err();
    EXPECT_EQ(first->out().find("message title="), std::string::npos) << first->out();
}

TEST_F(StartProfileProcessTest, AKilledDesktopProgramLeavesNoBrowserRunningAndNoPortToTake) {
    const fs::path microsocks = test::find_program("microsocks");
    if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed";
    const int upstream_port = test::free_loopback_port();
    // A password no other test of this process sealed: the process remembers seals made with other
    // tests' keys, and the program started here reads only this test's key.
    const std::string password = "killed-program-" + std::to_string(upstream_port);
    platform::Process upstream = platform::Process::start(
        {microsocks.string(), "-i", "127.0.0.1", "-p", std::to_string(upstream_port), "-u", "alice", "-P", password});
    // Ended however the test ends, an early failure included.
    const std::unique_ptr<platform::Process, void (*)(platform::Process*)> upstream_guard(
        &upstream, [](platform::Process* process) { test::end_process(*process); });
    ASSERT_TRUE(test::wait_for_port(upstream_port, 10s));
    const test::LocalIpEcho echo(temp_ / "certs");

    const std::vector<std::string> names = {"Первый", "Второй", "Третий"};
    std::vector<fs::path> dirs;
    {
        // The proxy's password is sealed with the key the program will read.
        const test::ScopedEnv key_home("XDG_CONFIG_HOME", temp_ / "config");
        const fs::directory_iterator accounts(data_root() / "account_data");
        static const profiles::QtIconRenderer renderer;
        profiles::ProfileBook book(profiles::open_store(data_root(), accounts->path().filename().string()), renderer);
        const nlohmann::ordered_json proxy = {{"server", "socks5://127.0.0.1:" + std::to_string(upstream_port)},
                                              {"username", "alice"},
                                              {"password", password}};
        for (const auto& name : names) {
            const std::string id = book.create_profile(
                nlohmann::ordered_json{{"name", name}, {"folder_id", ""}, {"proxy", proxy}, {"proxy_type", "SOCKS5"}});
            dirs.push_back(book.store().profile_dir(id));
        }
    }
    const auto first = std::make_unique<Program>(
        driver(), QStringList{},
        with({{"BEXLOR_TEST_SIGN_IN", "cancel"},
              {"BEXLOR_TEST_WATCH", QString::fromStdString(stop_file().string())},
              {"BEXLOR_TEST_CONNECT_TO", QString::fromStdString(echo.routing().connect_to.front())},
              {"BEXLOR_TEST_CA_FILE", QString::fromStdString(echo.routing().ca_file)}}));
    // The profile without a proxy too: its browser may outlive the program, but is never doubled.
    for (const auto& name : {names[0], names[1], names[2], std::string(PROFILE)}) {
        ASSERT_TRUE(first->wait_for("row " + name + "=⚫")) << first->out();
        const Run started = second_bexlor({"--start-profile", QString::fromStdString(name)});
        ASSERT_EQ(started.status, 0) << started.err << first->out();
        ASSERT_TRUE(first->wait_for("row " + name + "=🟢")) << first->out();
    }
    const fs::path unproxied_data = profile_dir_ / profiles::chrome_user_data_name(profile_id_);
    const long unproxied = wait_for_lock_pid(unproxied_data);
    ASSERT_NE(unproxied, 0);
    std::vector<long> browsers;
    std::vector<int> ports;
    for (const auto& dir : dirs) {
        const long browser = wait_for_lock_pid(dir / profiles::chrome_user_data_name(dir.filename().string()));
        ASSERT_NE(browser, 0) << dir;
        browsers.push_back(browser);
        if (const auto port = proxy_port_of(browser)) ports.push_back(*port);
    }
    ASSERT_EQ(ports.size(), 3U);

    std::unique_ptr<PortTaker> taker;
    if (::geteuid() == 0) {
        taker = std::make_unique<PortTaker>(ports, browsers, 6s);
    } else {
        std::cout << "[ SKIPPED  ] another user binding the agents' ports needs root\n";
    }
    first->kill();
    const auto killed = std::chrono::steady_clock::now();
    const auto anything_left = [&] {
        for (const auto& dir : dirs) {
            if (!test::processes_mentioning(dir.string()).empty()) return true;
        }
        return false;
    };
    while (anything_left() && std::chrono::steady_clock::now() - killed < 2s) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(anything_left()) << "a browser outlived the program by 2 s";
    if (taker) {
        // Never while a browser ran; and the ports were free for the taking afterwards, so it could
        // have seen a port left open.
        EXPECT_EQ(taker->finish(), "BBB");
    }

    // The next start sees the browser that is left and starts no second one into its folder (a
    // second stand-in would write its own ID into the lock).
    EXPECT_EQ(::kill(static_cast<pid_t>(unproxied), 0), 0);
    const auto restarted = first_instance();
    EXPECT_TRUE(restarted->wait_for(std::string("row ") + PROFILE + "=" + launch::OPEN_ELSEWHERE_STATUS))
        << restarted->out();
    const Run refused = second_bexlor({"--start-profile", PROFILE});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("уже открыт (процесс " + std::to_string(unproxied)), std::string::npos)
        << refused.err << refused.out;
    EXPECT_EQ(lock_pid(unproxied_data), unproxied);
    test::write_file(stop_file(), "");
    EXPECT_EQ(restarted->finish(), 0) << restarted->err();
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
