// Double-clicks on a row's ▶ and ⏹ as a person makes them: xdotool clicks the window shown on
// the virtual screen, and a stand-in browser is started through the real launch. Whatever the
// pause between the two clicks, one start or one stop happens.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "app/browser_profile_session.h"
#include "app/main_window.h"
#include "launch_fixture.h"
#include "platform/process.h"
#include "small_screen.h"
#include "test_support.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Counts the stops of the session it wraps.
class CountedSession final : public ProfileSession {
public:
    CountedSession(std::unique_ptr<ProfileSession> inner, std::atomic<int>& stops)
        : inner_(std::move(inner)), stops_(stops) {}
    std::optional<int> poll() override { return inner_->poll(); }
    void terminate() override {
        ++stops_;
        inner_->terminate();
    }
    bool focus() override { return inner_->focus(); }
    bool has_window() override { return inner_->has_window(); }
    launch::BrowserWindowIdentity* window_identity() override { return inner_->window_identity(); }
    std::string external_ip() const override { return inner_->external_ip(); }
    int local_proxy_port() const override { return inner_->local_proxy_port(); }

private:
    std::unique_ptr<ProfileSession> inner_;
    std::atomic<int>& stops_;
};

class RowClicksTest : public test::WindowFixture {
protected:
    RowClicksTest() : WindowFixture("acc_clicks") {
        // A browser without a window: the row waits the whole settling time before it shows ⏹.
        test::write_file(temp_.path() / "bin/chromium", "#!/bin/sh\nexec sleep 300\n");
        fs::permissions(temp_.path() / "bin/chromium", fs::perms::owner_all);
    }

    void SetUp() override {
        if (test::small_screen().empty()) GTEST_SKIP() << "Xvfb or openbox is not installed";
        if (test::find_program("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    }

    void TearDown() override {
        for (const long pid : test::processes_mentioning(temp_.path().string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
        WindowFixture::TearDown();
    }

    std::unique_ptr<MainWindow> open_counted_window() {
        MainWindowServices services;
        services.launcher = [this, real = browser_launcher()](const Record& runtime, const fs::path& root,
                                                              const profiles::IconRenderer& renderer,
                                                              std::stop_token stop) {
            ++starts_;
            LaunchedProfile launched = real(runtime, root, renderer, stop);
            launched.session = std::make_unique<CountedSession>(std::move(launched.session), stops_);
            return launched;
        };
        return open_window(nullptr, {"id-1", "tester", 0, "active"}, std::move(services));
    }

    static QPushButton* start_stop(const MainWindow& window) {
        return profile_table(window)->cellWidget(0, 5)->findChildren<QPushButton*>().at(0);
    }

    // Two clicks of the left button `pause_ms` apart on the middle of `target`, through the X server.
    static void double_click(QWidget* target, int pause_ms) {
        const QPoint at = target->mapToGlobal(target->rect().center());
        platform::Process clicker = platform::Process::start(
            {"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "--repeat",
             "2", "--delay", std::to_string(pause_ms), "1"});
        // The window keeps serving events meanwhile: the first click is handled before the second.
        ASSERT_TRUE(QTest::qWaitFor([&] { return clicker.poll().has_value(); }, 10000));
        ASSERT_EQ(clicker.poll(), 0);
    }

    // Until the row has settled: no start or stop under way and ▶ or ⏹ shown for good.
    static bool settled(const MainWindow& window) {
        return QTest::qWaitFor(
            [&] {
                return window.background_idle() &&
                       window.shown_activity("p1") == MainWindow::RowActivity::None && start_stop(window)->isEnabled();
            },
            15000);
    }

    test::ScopedEnv path_{"PATH", ((temp_.path() / "bin").string() + ":/usr/bin:/bin").c_str()};
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
};

TEST_F(RowClicksTest, DoubleClickOnStartOrStopStartsOnceOrStopsOnce) {
    write_list("profiles.json",
               Json::array({{{"id", "p1"}, {"name", "Двойной"}, {"folder_id", ""}, {"selected", false}, {"proxy_id", ""}}}));
    auto window = open_counted_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    for (const int pause : {80, 150, 300, 400}) {
        SCOPED_TRACE("pause " + std::to_string(pause) + " ms");
        starts_ = 0;
        stops_ = 0;
        ASSERT_EQ(start_stop(*window)->text(), "▶");
        double_click(start_stop(*window), pause);
        ASSERT_TRUE(settled(*window));
        EXPECT_EQ(starts_.load(), 1);
        EXPECT_EQ(stops_.load(), 0);
        EXPECT_TRUE(window->is_running("p1"));
        EXPECT_EQ(start_stop(*window)->text(), "⏹");

        starts_ = 0;
        double_click(start_stop(*window), pause);
        ASSERT_TRUE(settled(*window));
        EXPECT_EQ(stops_.load(), 1);
        EXPECT_EQ(starts_.load(), 0);
        EXPECT_FALSE(window->is_running("p1"));
        // The next double-click is a new one.
        QTest::qWait(1000);
        if (window->is_running("p1")) window->close_profile("p1");
        ASSERT_TRUE(settled(*window));
    }
    EXPECT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
}

}  // namespace
}  // namespace bexlor::app
