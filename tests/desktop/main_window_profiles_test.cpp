// The profile actions of the main window against a real store in a temporary data root, with
// browsers and the profile dialog replaced by scripted stand-ins.
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fake_session.h"
#include "launch_gate.h"
#include "launch_fixture.h"
#include "launch/launch_error.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "profiles/icon_renderer_qt.h"
#include "profiles/profile_identity.h"
#include "profiles/storage.h"
#include "scripted_prompter.h"
#include "test_support.h"
#include "window_fixture.h"

namespace bexlor::app {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeBrowser;
using test::FakeSession;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both fixtures use this one account id, so the lists a test writes land in the same account
// directory that the window's store reads.
const char* const ACCOUNT = "acc_actions";

// A minimal stored record. An empty proxy_id means no linked proxy; tests that need a link or a
// colour set those fields on the returned object before writing the list.
Json profile(const std::string& id, const std::string& name, bool selected = false, const std::string& folder = "") {
    return Json{{"id", id}, {"name", name}, {"folder_id", folder}, {"selected", selected}, {"proxy_id", ""}};
}

// What the scripted dialog hands back. Three fields follow from proxy: with null they become
// "DIRECT", "" and 0, otherwise "HTTP", a fixed external IP and 140 ms. The creation test later
// looks for that IP and the 140 in the new proxy record.
Json dialog_result(const std::string& name, const Json& proxy = nullptr, const std::string& folder = "") {
    return Json{{"name", name},
                {"folder_id", folder},
                {"window_color", "#2563EB"},
                {"window_icon_text", ""},
                {"proxy", proxy},
                {"proxy_type", proxy.is_null() ? "DIRECT" : "HTTP"},
                {"last_external_ip", proxy.is_null() ? "" : "203.0.113.9"},
                {"last_proxy_latency_ms", proxy.is_null() ? 0 : 140}};
}

// Runs the window with a launcher that records what it was given and returns a FakeSession, and a
// dialog that plays back queued answers. A test sets up gate_, failing_ and dialog_answers_, acts
// on the window, waits for it to go idle, and then reads launched_, browsers_ and prompter_.shown.
// The launcher fills the first two from worker threads, so looking at them while a start is under
// way goes through mutex_ or waits until the window has taken in the result.
class ProfileActionsTest : public test::WindowFixture {
protected:
    ProfileActionsTest() : WindowFixture(ACCOUNT) {}

    // Hides the base class's function of the same name and passes the scripted services on to it.
    // The lambdas capture the fixture, so the returned window must be gone before the fixture is;
    // the tests keep it in a local variable.
    std::unique_ptr<MainWindow> open_window() {
        MainWindowServices services;
        services.prompter = &prompter_;
        // Runs on the window's worker threads.
        services.launcher = [this](const Record& runtime, const fs::path& root, const profiles::IconRenderer&, std::stop_token) {
            const std::string id = runtime.at("id").get<std::string>();
            EXPECT_EQ(root, account_dir() / "profiles" / id);
            // A held id waits here, before mutex_ is taken. Waiting with the lock held would also
            // stop the other launches, and launched_ids() on the GUI thread.
            gate_.pass(id);
            const std::lock_guard lock(mutex_);
            // Recorded before the failure check, so a launch that throws still counts as an
            // attempt. The bulk test relies on this when it expects the failing "p3" among the
            // launched ids.
            launched_.push_back(runtime);
            if (failing_.count(id) != 0) throw launch::LaunchError(failing_.at(id));
            auto browser = std::make_shared<FakeBrowser>();
            // A direct profile reports no IP and port 0. A proxied one reports fixed values that
            // the window has to copy into the saved record, where the bulk test looks for them.
            browser->external_ip = runtime["proxy"].is_null() ? "" : "198.51.100.4";
            browser->local_proxy_port = runtime["proxy"].is_null() ? 0 : 40123;
            // The browser is shared between the session and this map, so its counters can still be
            // read after the window has dropped the session. A later launch of the same id
            // replaces the entry.
            browsers_[id] = browser;
            return LaunchedProfile{std::make_unique<FakeSession>(browser), "Chromium"};
        };
        services.profile_dialog = [this](QWidget*, const std::optional<Record>& given, const RecordList&,
                                         const RecordList&) -> std::optional<Record> {
            // The argument is noted even if the dialog is then cancelled. An empty queue counts as
            // a cancel; a queued nullopt does the same and lets a test place a cancel ahead of
            // real answers.
            dialog_given_.push_back(given);
            if (dialog_answers_.empty()) return std::nullopt;
            std::optional<Record> answer = dialog_answers_.front();
            dialog_answers_.pop_front();
            return answer;
        };
        return WindowFixture::open_window(nullptr, {"id-1", "tester", 0, "active"}, std::move(services));
    }

    // Puts a running session straight into the window without calling the launcher, so launched_
    // does not change. The fresh FakeBrowser also replaces the one from an earlier start of the
    // same id, and with it the old counters.
    void start_fake(MainWindow& window, const std::string& id) {
        browsers_[id] = std::make_shared<FakeBrowser>();
        window.processes[id] = std::make_unique<FakeSession>(browsers_[id]);
    }

    /// The ids the launcher was called for, sorted: parallel starts have no order.
    std::vector<std::string> launched_ids() {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> ids;
        for (const Json& runtime : launched_) ids.push_back(runtime["id"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Returns the first launch of the id since launched_ was last cleared, or a null Json if there
    // was none. It is a copy made under the lock, so the caller can use it after the lock is
    // released.
    Json launched_runtime(const std::string& id) {
        const std::lock_guard lock(mutex_);
        for (const Json& runtime : launched_) if (runtime["id"] == id) return runtime;
        return nullptr;
    }

    // Questions and warnings alike, in the order they were shown, with title and icon left out.
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& shown : prompter_.shown) texts.push_back(shown.text);
        return texts;
    }

    // Column 5 holds the row's buttons in a fixed order: 0 starts or stops, 1 tests the proxy, 2
    // goes to the browser window, 3 restarts, 5 deletes. The tests look a button up anew for each
    // use instead of keeping a pointer while the table is being refreshed.
    static QPushButton* row_button(MainWindow& window, int row, int index) {
        return window.profile_table->cellWidget(row, 5)->findChildren<QPushButton*>().at(index);
    }

    test::LaunchGate gate_;
    std::mutex mutex_;  // the launcher runs on worker threads
    // The runtime records as the launcher got them, with the linked proxy's config resolved into
    // "proxy", unlike the records in profiles.json.
    std::vector<Json> launched_;
    // Profile id to the text of the LaunchError its launch throws. Workers read it under mutex_;
    // tests change it while no launch is reading it.
    std::map<std::string, std::string> failing_;
    std::map<std::string, std::shared_ptr<FakeBrowser>> browsers_;
    std::deque<std::optional<Record>> dialog_answers_;
    // One entry for each time the dialog was opened, so an empty list shows that an action was
    // turned away before it got that far.
    std::vector<std::optional<Record>> dialog_given_;
};

TEST_F(ProfileActionsTest, BulkStartOpensTheStoppedTickedProfilesAndCollectsFailures) {
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Main"},
                                             {"proxy_type", "HTTP"},
                                             {"config", {{"server", "http://10.0.0.1:3128"}}}}}));
    // The profile names its proxy only by id. That the launcher later sees a full config under
    // "proxy" shows that the window resolved the link.
    Json with_proxy = profile("p2", "Второй", true);
    with_proxy["proxy_id"] = "x1";
    write_list("profiles.json", Json::array({profile("p1", "Первый", true), with_proxy, profile("p3", "Третий", true),
                                             profile("p4", "Не выбран")}));
    auto window = open_window();

    window->start_selected_action->trigger();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(messages(), (std::vector<std::string>{}));
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p1", "p2", "p3"}));
    // Cleared so that the second round below lists only its own starts. The window is idle at this
    // point, so no worker is adding to the list.
    launched_.clear();
    window->stop_selected_action->trigger();
    // The sessions leave the map as soon as the stop is requested, while the terminations still
    // run in the background. That is why the terminated counters are read only after the wait that
    // follows.
    EXPECT_TRUE(window->processes.empty());
    ASSERT_TRUE(test::wait_until_idle(*window));
    for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(browsers_[id]->terminated, 1) << id;

    // One running and two stopped: only the stopped ones start; one of them fails.
    start_fake(*window, "p1");
    failing_["p3"] = "Google Chrome или Microsoft Edge не найден.";
    window->start_selected_action->trigger();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p2", "p3"}));
    // A bulk start gives a single message for the whole batch, with the profile's name, not its
    // id, in front of the reason.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Не удалось запустить:\n\nТретий: Google Chrome или Microsoft Edge не найден."}));
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_TRUE(window->is_running("p2"));
    EXPECT_FALSE(window->is_running("p3"));

    // The launch got the linked proxy's config; the record keeps what the launch reported.
    EXPECT_EQ(launched_runtime("p2")["proxy"], (Json{{"server", "http://10.0.0.1:3128"}}));
    // This works for a launch that failed because the launcher stores the runtime before it
    // throws. "p3" has no proxy_id, so its "proxy" is null.
    EXPECT_TRUE(launched_runtime("p3")["proxy"].is_null());
    const Json saved = read_list("profiles.json");
    // Index 1 is "p2", as the saved list keeps the order it was written in. The engine name comes
    // from LaunchedProfile, the IP and port from the session.
    EXPECT_EQ(saved[1]["browser_engine"], "Chromium");
    EXPECT_EQ(saved[1]["last_external_ip"], "198.51.100.4");
    EXPECT_EQ(saved[1]["last_proxy_port"], 40123);
    EXPECT_FALSE(saved[1].contains("proxy")) << "the runtime copy is not stored";

    // Nothing ticked: both bulk actions only warn.
    window->book().set_selected(window->book().selected_ids(), false);
    prompter_.shown.clear();
    launched_.clear();
    window->start_selected_action->trigger();
    window->stop_selected_action->trigger();
    window->move_button->click();
    // Checked without waiting first: the warning has to come before any background work is queued.
    EXPECT_TRUE(window->background_idle());
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(window->is_running("p1"));
    // Three equal messages, one each from start, stop and move, since the move button shares the
    // check for ticked profiles.
    EXPECT_EQ(messages(), std::vector<std::string>(3, "Сначала выберите профили галочками."));
}

TEST_F(ProfileActionsTest, OpenFromTheRowShowsAFailureAndTheRunningRowStopsFocusesAndRestarts) {
    write_list("profiles.json", Json::array({profile("p1", "Один")}));
    auto window = open_window();
    failing_["p1"] = "Не удалось запустить браузер.";
    // Button 0 follows the row's state: it starts a closed profile and, further down, stops a
    // running one.
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    // A start from the row has its own wording with the reason below it, not the list that a bulk
    // start shows.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Браузер не запущен.\n\nПричина:\nНе удалось запустить браузер."}));
    EXPECT_TRUE(window->processes.empty());

    failing_.clear();
    prompter_.shown.clear();
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    ASSERT_TRUE(window->is_running("p1"));
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "🟢 Открыт");
    EXPECT_EQ(row_button(*window, 0, 0)->text(), "⏹");

    // Focus: a window that cannot be found is reported after a second try.
    browsers_["p1"]->focus_result = false;
    row_button(*window, 0, 2)->click();
    // Both tries reach the session, so the counter says 2, while the person sees just one message.
    EXPECT_EQ(browsers_["p1"]->focused, 2);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Окно браузера пока не найдено."}));

    // "↗" is enabled only while the session knows a window; the run-state poll looks again.
    browsers_["p1"]->has_window = false;
    window->refresh_runtime_state();
    // The answer about the window reaches the button some time after refresh_runtime_state()
    // returns, so the test runs the event loop for up to 5 s instead of checking at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !row_button(*window, 0, 2)->isEnabled(); }, 5000));
    EXPECT_EQ(row_button(*window, 0, 2)->toolTip(), "Окно браузера пока не найдено");
    browsers_["p1"]->has_window = true;
    window->refresh_runtime_state();
    EXPECT_TRUE(QTest::qWaitFor([&] { return row_button(*window, 0, 2)->isEnabled(); }, 5000));
    EXPECT_EQ(row_button(*window, 0, 2)->toolTip(), "Перейти в окно");

    // Edit and delete leave a running profile alone.
    window->edit_profile("p1");
    window->delete_profile("p1");
    EXPECT_TRUE(dialog_given_.empty());
    // Still just the message from the focus attempt: editing and deleting a running profile open
    // no dialog and ask nothing.
    EXPECT_EQ(prompter_.shown.size(), 1U);

    // Restart: stopped now, started again a quarter of a second later.
    const auto first = browsers_["p1"];
    // The old browser was kept in first because the relaunch puts a new one under "p1"; its
    // terminated counter could not be reached through the map afterwards.
    row_button(*window, 0, 3)->click();
    EXPECT_FALSE(window->is_running("p1"));
    // launched_ has not been cleared in this test, so the two are the failed start and the
    // successful one. The relaunch will be the third.
    EXPECT_EQ(launched_ids().size(), 2U);
    // Both conditions are needed. The count reaches 3 inside the launcher, before the window has
    // taken over the session; background_idle() then tells that the result has arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return launched_ids().size() == 3 && window->background_idle(); }, 5000));
    EXPECT_EQ(first->terminated, 1);
    EXPECT_TRUE(window->is_running("p1"));

    // The browser is closed from outside: one poll turns the row closed.
    browsers_["p1"]->exit_status = 0;
    window->refresh_runtime_state();
    EXPECT_TRUE(window->processes.empty());
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⚫ Закрыт");

    // A browser that fails right after its start (Chromium refuses to run as root, for one) is
    // a start that did not happen, and the person reads so; one closed by the person is not.
    EXPECT_EQ(messages().size(), 1U) << "closed with status 0: nothing to say";
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    // Any status but nullopt means the process has ended. Here it is 1 and comes right after the
    // start, which is what sets this case apart from the quiet close with status 0 above.
    browsers_["p1"]->exit_status = 1;
    window->refresh_runtime_state();
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⚫ Закрыт");
    ASSERT_EQ(messages().size(), 2U);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check. The
    // rest of the message is left open.
    EXPECT_EQ(messages()[1].rfind("Браузер профиля «Один» закрылся сразу после запуска (код 1).", 0), 0U)
        << messages()[1];
    prompter_.shown.pop_back();

    // A stop that fails still forgets the session.
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    // The next click on button 0 is a stop, and this makes that termination fail. The session must
    // still leave the map at once and the row must end up closed.
    browsers_["p1"]->terminate_fails = true;
    row_button(*window, 0, 0)->click();
    EXPECT_TRUE(window->processes.empty());
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⚫ Закрыт");
}

// Two clicks on the same spot of the table, as a double-click lands.
TEST_F(ProfileActionsTest, ADoubleClickOnStartStartsOnceAndLeavesTheProfileRunning) {
    write_list("profiles.json", Json::array({profile("p1", "Один")}));
    auto window = open_window();
    window->show();
    // The spot below is worked out from the real layout, so the window has to be on screen before
    // positions are mapped.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QWidget* viewport = window->profile_table->viewport();
    // Fixed once, in viewport coordinates. The second click goes to whatever lies there by then,
    // as a real mouse would, even if the row's widgets have changed since the first.
    const QPoint spot = row_button(*window, 0, 0)->mapTo(viewport, row_button(*window, 0, 0)->rect().center());
    const auto click_spot = [&] {
        QWidget* under = viewport->childAt(spot);
        // A fatal assertion leaves just this lambda, not the test; it guards the dereference on
        // the next line.
        ASSERT_NE(under, nullptr);
        QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(viewport, spot));
    };

    // Keeps the launch from finishing, so that the row stays in its starting state for all the
    // checks up to the release.
    gate_.hold("p1");
    click_spot();
    QTest::qWait(100);
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⏳ Запуск…");
    // The disabled button is what swallows the second click. Were it still active, that click
    // would ask for another start or a stop.
    EXPECT_FALSE(row_button(*window, 0, 0)->isEnabled());
    EXPECT_EQ(row_button(*window, 0, 0)->toolTip(), "Профиль запускается");
    click_spot();

    // Whoever else asks meanwhile hears that the profile is busy.
    std::vector<std::string> codes;
    const LaunchDone note = [&](const LaunchOutcome& result) { codes.push_back(result.code); };
    // These calls answer before they return: codes is compared right after them without running
    // the event loop. A stop is refused as busy too, since there is no session yet to stop.
    window->request_start("p1", {}, note);
    window->request_stop("p1", note);
    window->request_start("nope", {}, note);
    EXPECT_EQ(codes, (std::vector<std::string>{"busy", "busy", "not_found"}));

    gate_.release("p1");
    ASSERT_TRUE(test::wait_until_idle(*window));
    // One id in the list means one launch, as launched_ids() does not remove duplicates. Together
    // with the terminated count of 0 it shows that the second click neither started nor stopped
    // anything.
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p1"}));
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_EQ(browsers_["p1"]->terminated, 0);
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "🟢 Открыт");
    EXPECT_TRUE(messages().empty());

    // The same entry starts and stops for other callers, saying how it went.
    std::optional<LaunchOutcome> outcome;
    window->request_start("p1", {}, [&](const LaunchOutcome& result) { outcome = result; });
    // An already running profile is answered on the spot, so outcome must be set here without any
    // waiting.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, "already_running");
    outcome.reset();
    window->request_stop("p1", [&](const LaunchOutcome& result) { outcome = result; });
    // A stop that is accepted answers later: the row changes right away, and the callback comes
    // once the termination has finished in the background.
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⏳ Остановка…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->code, "stopped");
    EXPECT_EQ(browsers_["p1"]->terminated, 1);
    outcome.reset();
    window->request_start("p1", {}, [&](const LaunchOutcome& result) { outcome = result; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->code, "started");
    // The outcome also tells the caller where the browser's user data lies: in the profile's
    // directory, under a name worked out from the profile id.
    EXPECT_EQ(outcome->user_data_dir, window->store().profile_dir("p1") / profiles::chrome_user_data_name("p1"));
}

TEST_F(ProfileActionsTest, TheWindowKeepsServingEventsWhileAStartHangs) {
    write_list("profiles.json", Json::array({profile("p1", "Один"), profile("p2", "Два")}));
    auto window = open_window();
    // The timer fires on the GUI thread, so ticks grows only while that thread's event loop runs.
    // Half a second at 10 ms allows about 50 ticks; asking for more than 10 leaves room for a slow
    // machine.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);

    gate_.hold("p1");
    row_button(*window, 0, 0)->click();
    QTest::qWait(500);
    // A start on the GUI thread would have let no tick through.
    EXPECT_GT(ticks, 10);
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⏳ Запуск…");
    // The other row still works meanwhile.
    row_button(*window, 1, 0)->click();
    // "p2" gets through while "p1" is still held, so the two launches do not wait for each other.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->is_running("p2"); }, 5000));
    EXPECT_FALSE(window->is_running("p1"));

    gate_.release("p1");
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_TRUE(window->is_running("p1"));
}

TEST_F(ProfileActionsTest, ABulkStartWithOneHangingProfileStartsTheOthersAtOnce) {
    Json ticked = Json::array();
    for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) ticked.push_back(profile(id, id, true));
    write_list("profiles.json", ticked);
    auto window = open_window();
    gate_.hold("p3");
    // Set before the trigger, while no worker can be reading the map. "p3" is held first and
    // throws only after its release, so this one profile is both the slow one and the failing one.
    failing_["p3"] = "Прокси не ответил.";
    window->start_selected_action->trigger();

    const std::vector<std::string> others = {"p1", "p2", "p4", "p5"};
    // "p3" stays held all through this wait, so the four can only come up if none of them queues
    // behind it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(others.begin(), others.end(), [&](const std::string& id) { return window->is_running(id); }); },
        5000));
    EXPECT_EQ(window->row_activity("p3"), MainWindow::RowActivity::Starting);
    EXPECT_EQ(column(window->profile_table, 4), (std::vector<std::string>{"🟢 Открыт", "🟢 Открыт", "⏳ Запуск…",
                                                                          "🟢 Открыт", "🟢 Открыт"}));
    EXPECT_TRUE(messages().empty()) << "the failures are shown once every start has reported";

    gate_.release("p3");
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Не удалось запустить:\n\np3: Прокси не ответил."}));
    // Index 2 is the row of "p3"; after the failure it falls back to closed instead of staying in
    // the starting state.
    EXPECT_EQ(column(window->profile_table, 4)[2], "⚫ Закрыт");
}

// A stand-in browser that is a real child process, so a leftover would show.
class ChildSession final : public ProfileSession {
public:
    // Takes over the process, so that ending it is up to the session, and through that up to the
    // window that holds the session.
    explicit ChildSession(platform::Process process) : process_(std::move(process)) {}
    std::optional<int> poll() override { return process_.poll(); }
    // Kills and then waits, for 10 s at most. Without the wait the dead child would remain as a
    // zombie with an entry in /proc, which is where the test looks for it.
    void terminate() override {
        process_.kill();
        process_.wait(10s);
    }
    bool focus() override { return false; }
    launch::BrowserWindowIdentity* window_identity() override { return nullptr; }
    std::string external_ip() const override { return {}; }
    int local_proxy_port() const override { return 0; }

private:
    platform::Process process_;
};

TEST_F(ProfileActionsTest, ClosingDuringAStartWaitsForItAndLeavesNoChildProcess) {
    write_list("profiles.json", Json::array({profile("p1", "Один")}));
    // Written on the worker thread and read on the GUI thread, hence atomic. 0 means that the
    // child has not been started yet.
    std::atomic<long> child{0};
    MainWindowServices services;
    services.prompter = &prompter_;
    // Unlike the fixture's launcher, this one starts the process before it waits at the gate. The
    // close therefore arrives when a child already exists but no session has been handed to the
    // window.
    services.launcher = [&](const Record&, const fs::path&, const profiles::IconRenderer&, std::stop_token) {
        platform::Process process = platform::Process::start({"sleep", "300"});
        child = process.pid();
        gate_.pass("p1");
        return LaunchedProfile{std::make_unique<ChildSession>(std::move(process)), "Chromium"};
    };
    auto window = WindowFixture::open_window(nullptr, {"id-1", "tester", 0, "active"}, std::move(services));
    gate_.hold("p1");
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return child.load() != 0; }, 5000));

    QCloseEvent event;
    // Sent directly rather than through close(), so the test can read from the event whether the
    // window accepted it.
    QApplication::sendEvent(window.get(), &event);
    EXPECT_FALSE(event.isAccepted()) << "the start is still under way";
    EXPECT_TRUE(prompter_.shown.empty()) << "nothing runs yet, so nothing to ask";
    QTest::qWait(100);
    // The event loop has run for 100 ms and the window is still waiting, because the start cannot
    // report until the gate opens.
    EXPECT_FALSE(window->shutdown_complete);

    gate_.release("p1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_complete; }, 10000));
    EXPECT_TRUE(window->processes.empty());
    // A missing /proc entry means that the child was both killed and reaped. The session was only
    // handed over after the close was asked for, so the window must have ended it on arrival.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child.load()))) << "the stand-in browser was left running";
    EXPECT_TRUE(prompter_.shown.empty());
}

// An upstream proxy that takes connections and never says a word, as a dead one behind a live
// port does: the start's IP check would wait out both of its time-outs.
class SilentUpstream {
public:
    // port_ is read from listener_, so listener_ has to stay declared first. The thread starts in
    // the body, when all the members it uses have been constructed.
    SilentUpstream() : listener_(platform::Socket::listen_loopback(8)), port_(listener_.local_port()) {
        thread_ = std::thread([this] {
            try {
                for (int i = 0; i < 8; ++i) {
                    // With no client for 60 s, accept gives back an empty result and the thread
                    // ends quietly.
                    auto connection = listener_.accept(60s);
                    if (!connection) return;
                    // Kept open on purpose: letting the socket go would close the connection, and
                    // the client would see its end instead of silence.
                    held_.push_back(std::move(*connection));
                    ++accepted_;
                }
            } catch (const platform::SocketError&) {
                // The listener was stopped.
            }
        });
    }
    ~SilentUpstream() {
        // Has to come before the join. It makes a pending accept end with a SocketError; otherwise
        // the join could wait for the rest of the 60 s.
        listener_.stop_listening();
        thread_.join();
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    platform::Socket listener_;
    int port_;
    std::vector<platform::Socket> held_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The real launch (the program's own agent, a stand-in browser) against an upstream that hangs.
class CancelledStartTest : public test::WindowFixture {
protected:
    // Writes a shell script as the browser. exec turns the shell itself into sleep, so there is
    // one process to end, and the permissions add the right to execute that launching it needs.
    CancelledStartTest() : WindowFixture(ACCOUNT) {
        test::write_file(temp_.path() / "bin/chromium", "#!/bin/sh\nexec sleep 300\n");
        fs::permissions(temp_.path() / "bin/chromium", fs::perms::owner_all);
    }
    test::ScopedEnv path_{"PATH", ((temp_.path() / "bin").string() + ":/usr/bin:/bin").c_str()};
    SilentUpstream upstream_;
};

TEST_F(CancelledStartTest, ClosingDuringAStartAgainstAHangingUpstreamEndsItAtOnceWithNoProcessLeft) {
    write_list("proxies.json",
               Json::array({{{"id", "x1"}, {"name", "Dead"}, {"proxy_type", "HTTP"},
                             {"config", {{"server", "http://127.0.0.1:" + std::to_string(upstream_.port())},
                                         {"username", "u"}, {"password", "p"}}}}}));
    Json record = profile("p1", "Зависший");
    record["proxy_id"] = "x1";
    write_list("profiles.json", Json::array({record}));
    auto window = open_window();
    // Returns while the launch is still running; how far it has got shows in the upstream's count
    // of connections.
    window->open_profile("p1");
    // The agent is up and the IP check waits on the upstream.
    ASSERT_TRUE(QTest::qWaitFor([&] { return upstream_.accepted() > 0; }, 20000));
    const std::string data_root = temp_.path().string();
    // Without this check the empty list at the end would prove nothing, since it would also be
    // empty if no process had ever been started or matched.
    EXPECT_FALSE(test::processes_mentioning(data_root).empty()) << "the agent should be running now";

    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    EXPECT_FALSE(event.isAccepted()) << "the start is still under way";
    // Far less than the check's own time-outs (twice 20 s): the close cut it short.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_complete; }, 8000));
    EXPECT_TRUE(window->processes.empty());
    EXPECT_TRUE(test::processes_mentioning(data_root).empty()) << "an agent or browser outlived the window";
    EXPECT_TRUE(prompter_.shown.empty()) << "a cancelled start is no failure to report";
}

TEST_F(ProfileActionsTest, MoveSetsTheChosenFolderOnEveryTickedProfileEvenHiddenOnes) {
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}, {{"id", "f2"}, {"name", "Дом"}}}));
    write_list("profiles.json", Json::array({profile("p1", "A", true, "f1"), profile("p2", "B", true, "f2"),
                                             profile("p3", "C", false, "f2")}));
    auto window = open_window();
    window->folder_list->setCurrentRow(2);  // "Работа": p2 is hidden
    // One visible row against two ticked profiles: the move has to go by the ticks, not by what
    // the table shows.
    ASSERT_EQ(window->profile_table->rowCount(), 1);
    window->move_combo->setCurrentIndex(0);  // "Без папки"
    window->move_button->click();
    const Json saved = read_list("profiles.json");
    EXPECT_EQ(saved[0]["folder_id"], "");
    EXPECT_EQ(saved[1]["folder_id"], "");
    // "p3" is not ticked, so it keeps its folder.
    EXPECT_EQ(saved[2]["folder_id"], "f2");
    EXPECT_TRUE(saved[0]["selected"].get<bool>()) << "the ticks stay";

    // Entry 0 means no folder and the folders follow in stored order, so 2 is "f2". "p2" can be
    // moved again without ticking it anew because its tick was kept.
    window->move_combo->setCurrentIndex(2);
    window->move_button->click();
    EXPECT_EQ(read_list("profiles.json")[1]["folder_id"], "f2");
}

TEST_F(ProfileActionsTest, CreatingWithTheSameProxyReusesItsRecordAndAnotherPasswordMakesANewOne) {
    auto window = open_window();
    const Json proxy = {{"server", "http://10.0.0.5:8080"}, {"username", "u"}, {"password", "one"}};
    Json other_password = proxy;
    other_password["password"] = "two";
    // Each trigger below takes one answer from the front: the first is the cancel, the other four
    // create profiles.
    dialog_answers_ = {std::nullopt, dialog_result("Первый", proxy), dialog_result("Второй", proxy),
                       dialog_result("Третий", other_password), dialog_result("Прямой")};

    window->new_profile_action->trigger();  // cancelled
    EXPECT_TRUE(window->book().profiles().empty());
    EXPECT_EQ(read_list("profiles.json"), Json::array());
    for (int i = 0; i < 4; ++i) window->new_profile_action->trigger();

    const Json profiles_saved = read_list("profiles.json");
    const Json proxies_saved = read_list("proxies.json");
    ASSERT_EQ(profiles_saved.size(), 4U);
    // Four profiles but two proxies: the first makes a record, the second has an equal config and
    // reuses it, the third differs in the password and makes another, and the direct one makes
    // none.
    ASSERT_EQ(proxies_saved.size(), 2U);
    EXPECT_EQ(proxies_saved[0]["name"], "Прокси 1");
    EXPECT_EQ(proxies_saved[0]["proxy_type"], "HTTP");
    EXPECT_EQ(proxies_saved[0]["last_external_ip"], "203.0.113.9");
    // The dialog's last_proxy_latency_ms ends up in the proxy record under the shorter name
    // last_latency_ms.
    EXPECT_EQ(proxies_saved[0]["last_latency_ms"], 140);
    EXPECT_EQ(proxies_saved[1]["name"], "Прокси 2");
    // The password is compared in the book in memory, not in the list read back from the file.
    EXPECT_EQ(window->book().proxies()[1]["config"]["password"], "two");
    EXPECT_EQ(profiles_saved[0]["proxy_id"], proxies_saved[0]["id"]);
    EXPECT_EQ(profiles_saved[1]["proxy_id"], proxies_saved[0]["id"]);
    EXPECT_EQ(profiles_saved[2]["proxy_id"], proxies_saved[1]["id"]);
    EXPECT_EQ(profiles_saved[3]["proxy_id"], "");

    const Json& first = profiles_saved[0];
    const std::string id = first["id"].get<std::string>();
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(first["name"], "Первый");
    EXPECT_EQ(first["selected"], false);
    EXPECT_TRUE(first["created_at"].is_number());
    EXPECT_EQ(first["window_color"], "#2563EB");
    EXPECT_TRUE(fs::exists(window->store().profile_dir(id) / "identity/profile.ico"));
    EXPECT_EQ(window->profile_table->rowCount(), 4);
    EXPECT_EQ(window->profile_table->item(3, 1)->text(), "Прямой");
}

TEST_F(ProfileActionsTest, EditRedrawsTheIconOnlyForANewNameAndShowsTheLinkedProxyAsItIsNow) {
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Main"},
                                             {"proxy_type", "HTTP"},
                                             {"config", {{"server", "http://10.0.0.1:3128"}}}}}));
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}}));
    Json stored = profile("p1", "Старое имя");
    stored["proxy_id"] = "x1";
    stored["window_color"] = "#2563EB";
    write_list("profiles.json", Json::array({stored}));
    auto window = open_window();
    const fs::path icon = window->store().profile_dir("p1") / "identity/profile.ico";
    // The test wrote no icon, so the window drew it while opening.
    ASSERT_TRUE(fs::exists(icon));
    // Handed back unchanged in the dialog's answer below. A different label would be a reason of
    // its own to redraw the icon and would spoil the check that only the folder changed.
    const std::string icon_text = window->book().profiles()[0]["window_icon_text"].get<std::string>();

    // Only the folder changes: the icon file stays as it was.
    fs::last_write_time(icon, fs::last_write_time(icon) - 1h);
    // Read back after setting the time an hour into the past, so the comparison uses what the file
    // system really stored. With that gap a redraw shows up even if file times are coarse.
    const auto before = fs::last_write_time(icon);
    Json same = dialog_result("Старое имя", {{"server", "http://10.0.0.1:3128"}}, "f1");
    same["window_icon_text"] = icon_text;
    dialog_answers_ = {same};
    window->edit_profile("p1");
    ASSERT_EQ(dialog_given_.size(), 1U);
    // The stored record has only proxy_id; the dialog is given the config of the linked record
    // under "proxy".
    EXPECT_EQ((*dialog_given_[0])["proxy"], (Json{{"server", "http://10.0.0.1:3128"}}));
    EXPECT_EQ(read_list("profiles.json")[0]["folder_id"], "f1");
    EXPECT_EQ(fs::last_write_time(icon), before);
    // The answer carries the same config as "x1", so the edit finds that record instead of adding
    // a second one.
    EXPECT_EQ(read_list("proxies.json").size(), 1U);

    // A new name draws it anew.
    Json renamed = same;
    renamed["name"] = "Новое имя";
    renamed["window_icon_text"] = "НОВОЕИМЯ";
    dialog_answers_ = {renamed};
    window->edit_profile("p1");
    EXPECT_NE(fs::last_write_time(icon), before);
    const Json saved = read_list("profiles.json")[0];
    EXPECT_EQ(saved["name"], "Новое имя");
    EXPECT_EQ(saved["id"], "p1");
    EXPECT_EQ(saved["proxy_id"], "x1");

    // Cancelled: nothing changes.
    const std::string text = read_text("profiles.json");
    // The queue is empty by now, so the dialog cancels. The whole file text is compared, which
    // would also catch a mere change of order or formatting.
    window->edit_profile("p1");
    EXPECT_EQ(read_text("profiles.json"), text);
}

// Paints icons until told to fail.
class SwitchableRenderer final : public profiles::IconRenderer {
public:
    // Draws real icons with the Qt painter until failing is set, so a window can open normally
    // before the error is switched on.
    std::string render_png(int size, std::string_view color, std::string_view text) const override {
        if (failing) throw profiles::IconError("Не удалось нарисовать иконку.");
        return painter_.render_png(size, color, text);
    }
    bool failing = false;

private:
    profiles::QtIconRenderer painter_;
};

TEST_F(ProfileActionsTest, AnIconThatCannotBeDrawnLeavesTheRecordsAsTheyWere) {
    write_list("profiles.json", Json::array({profile("p1", "Старое имя")}));
    // Declared before the window, which gets just a pointer to it, and so destroyed after it.
    SwitchableRenderer renderer;
    MainWindowServices services;
    services.prompter = &prompter_;
    services.icon_renderer = &renderer;
    services.profile_dialog = [this](QWidget*, const std::optional<Record>&, const RecordList&,
                                     const RecordList&) -> std::optional<Record> {
        // Takes the front without checking for an empty queue, so a test must queue one answer for
        // each time the dialog opens.
        std::optional<Record> answer = dialog_answers_.front();
        dialog_answers_.pop_front();
        return answer;
    };
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                      std::make_unique<profiles::ProfileStore>(temp_.path(), ACCOUNT), std::move(services));
    // Taken after the window has been built, so anything that opening it writes is already part of
    // the comparison.
    const std::string profiles_before = read_text("profiles.json");
    const std::size_t dirs_before = std::distance(fs::directory_iterator(account_dir() / "profiles"),
                                                  fs::directory_iterator());
    renderer.failing = true;
    // The first answer goes to create_profile() and brings a proxy not yet on record; the second
    // goes to edit_profile(). A proxy record left behind would mean it was saved before the icon
    // was known to work.
    dialog_answers_ = {dialog_result("Новый", {{"server", "http://10.0.0.7:80"}}), dialog_result("Новое имя")};

    window.create_profile();
    window.edit_profile("p1");
    EXPECT_EQ(messages(), (std::vector<std::string>{"Не удалось создать иконку профиля:\nНе удалось нарисовать иконку.",
                                                    "Не удалось обновить иконку профиля:\nНе удалось нарисовать иконку."}));
    EXPECT_EQ(read_text("profiles.json"), profiles_before);
    EXPECT_EQ(read_list("proxies.json"), Json::array()) << "no proxy record for a profile never made";
    EXPECT_EQ(window.book().profiles().size(), 1U);
    EXPECT_EQ(window.book().profiles()[0]["name"], "Старое имя");
    // The directory count shows that the failed creation left no folder for its new id.
    // std::distance is signed, hence the cast of the stored count.
    EXPECT_EQ(std::distance(fs::directory_iterator(account_dir() / "profiles"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(dirs_before));
}

// Makes a file undeletable for as long as the object lives.
class ImmutableFile {
public:
    // Setting the immutable flag takes rights and a file system that not every machine offers. ok_
    // tells if chattr ended with status 0, and the test skips itself if not.
    explicit ImmutableFile(fs::path path) : path_(std::move(path)) {
        ok_ = platform::Process::start({"chattr", "+i", path_.string()}).wait(10s) == 0;
    }
    // The flag has to come off again, or neither the second deletion in the test nor a cleanup of
    // the temporary directory could remove the file.
    ~ImmutableFile() {
        if (ok_) platform::Process::start({"chattr", "-i", path_.string()}).wait(10s);
    }
    bool ok() const { return ok_; }

private:
    fs::path path_;
    bool ok_ = false;
};

TEST_F(ProfileActionsTest, DeleteAsksFirstRemovesTheDirectoryAndRecordAndKeepsTheProxy) {
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Main"},
                                             {"proxy_type", "HTTP"},
                                             {"config", {{"server", "http://10.0.0.1:3128"}}}}}));
    Json first = profile("p1", "Рабочий");
    first["proxy_id"] = "x1";
    write_list("profiles.json", Json::array({first, profile("p2", "Второй")}));
    auto window = open_window();
    const fs::path dir = window->store().profile_dir("p1");
    test::write_file(dir / "Default/Cookies", "cookies");

    row_button(*window, 0, 5)->click();  // Cancel: the script has no answer
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Подтвердите удаление");
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompter_.shown[0].text,
              "Удалить профиль «Рабочий»?\n\nБудут удалены куки, авторизации, история и все данные профиля.");
    EXPECT_TRUE(fs::exists(dir / "Default/Cookies"));
    EXPECT_EQ(window->book().profiles().size(), 2U);

    {
        ImmutableFile pinned(dir / "Default/Cookies");
        if (!pinned.ok()) GTEST_SKIP() << "chattr cannot pin a file here";
        // One queued yes, used up by the next question, so each deletion needs its own.
        prompter_.answers = {true};
        window->delete_profile("p1");
        // The cancelled question, the confirmed question and then the error, which is therefore at
        // index 2.
        ASSERT_EQ(prompter_.shown.size(), 3U);
        EXPECT_EQ(prompter_.shown[2].text.rfind("Не удалось удалить данные:\n", 0), 0U) << prompter_.shown[2].text;
        // The record outlives a failed removal of the directory, so the profile is still listed
        // and can be deleted again. That is what happens after this block, once the file is
        // unpinned.
        EXPECT_EQ(read_list("profiles.json").size(), 2U);
    }

    prompter_.answers = {true};
    window->delete_profile("p1");
    EXPECT_FALSE(fs::exists(dir));
    const Json saved = read_list("profiles.json");
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0]["id"], "p2");
    // The deleted profile was the only one linked to this proxy, and the proxy record stays all
    // the same.
    EXPECT_EQ(read_list("proxies.json").size(), 1U);
    EXPECT_EQ(window->profile_table->rowCount(), 1);
}

TEST_F(ProfileActionsTest, ClosingAsksWithTheRunningCountAndStopsAndSavesOnYes) {
    write_list("profiles.json", Json::array({profile("p1", "A"), profile("p2", "B"), profile("p3", "C")}));
    auto window = open_window();
    start_fake(*window, "p1");
    start_fake(*window, "p3");
    // Removed so that its presence at the end can only come from the save on closing.
    fs::remove(file("folders.json"));

    QCloseEvent refused;
    // No answer is queued, which the prompter treats as a refusal, so the window must go on as
    // before with its sessions and its poll timer.
    QApplication::sendEvent(window.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Закрыть приложение");
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Question);
    // Two of the three profiles are running, and it is those that are counted.
    EXPECT_EQ(prompter_.shown[0].text, "Открыто профилей: 2.\nОстановить их и закрыть приложение?");
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_TRUE(window->timer->isActive());

    // Yes: the stops run in the background and the window closes once they are done.
    prompter_.answers = {true};
    QCloseEvent accepted;
    QApplication::sendEvent(window.get(), &accepted);
    // The sessions are already out of the map here, but their terminations are still running; the
    // counters are checked after shutdown_complete.
    EXPECT_TRUE(window->processes.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_complete; }, 10000));
    EXPECT_EQ(browsers_["p1"]->terminated, 1);
    EXPECT_EQ(browsers_["p3"]->terminated, 1);
    EXPECT_FALSE(window->timer->isActive());
    EXPECT_TRUE(window->shutdown_complete);
    EXPECT_TRUE(fs::exists(file("folders.json"))) << "the three lists are saved";

    QCloseEvent again;
    QApplication::sendEvent(window.get(), &again);
    // With the shutdown complete a further close goes through at once, and the count of 2 below
    // shows that it asks nothing.
    EXPECT_TRUE(again.isAccepted());
    EXPECT_EQ(prompter_.shown.size(), 2U);
}

TEST_F(ProfileActionsTest, ClosingDuringAnUpdateInstallStopsProfilesWithoutAsking) {
    write_list("profiles.json", Json::array({profile("p1", "A")}));
    auto window = open_window();
    start_fake(*window, "p1");
    // This flag alone replaces the question: no answer is queued, so a prompt would have counted
    // as a refusal and the wait below would time out.
    window->update_installing = true;
    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_complete; }, 10000));
    EXPECT_TRUE(prompter_.shown.empty());
    EXPECT_EQ(browsers_["p1"]->terminated, 1);
}

}  // namespace
}  // namespace bexlor::app

namespace bexlor::app {
namespace {

// The row's proxy test against a real agent and a real SOCKS5 upstream with a password.
class ProxyTestActionTest : public test::IpEchoFixture {
protected:
    // A skip in the base SetUp() returns from that function only, so it has to be checked here
    // before going on. The storage is created first because open_window() writes its lists into
    // the account directory.
    void SetUp() override {
        test::IpEchoFixture::SetUp();
        if (IsSkipped()) return;
        profiles::ProfileStore(data_.path(), ACCOUNT).ensure_storage();
    }
    fs::path account_dir() const { return profiles::account_data_dir(data_.path(), ACCOUNT); }
    // Writes both lists afresh, one proxy and one profile linked to it, and then builds a window
    // on them. Only the prompter is replaced, so the proxy test goes through the real agent.
    std::unique_ptr<MainWindow> open_window(const Json& proxy_config) {
        test::write_file(account_dir() / "proxies.json",
                         Json::array({{{"id", "x1"}, {"name", "Main"}, {"proxy_type", "SOCKS5"}, {"config", proxy_config}}})
                             .dump(2));
        Json record = profile("p1", "Прокси-профиль");
        record["proxy_id"] = "x1";
        test::write_file(account_dir() / "profiles.json", Json::array({record}).dump(2));
        return std::make_unique<MainWindow>(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                                            std::make_unique<profiles::ProfileStore>(data_.path(), ACCOUNT),
                                            MainWindowServices{.prompter = &prompter_});
    }
    // Gives the first record of a list, which is enough as each list here holds one.
    Json saved(const char* name) const {
        return Json::parse(test::read_file(account_dir() / name))[0];
    }

    test::ScriptedPrompter prompter_;
};

TEST_F(ProxyTestActionTest, AWorkingProxyIsReportedAndRememberedAndARefusedOneOnlyReported) {
    auto window = open_window(Json{{"server", "socks5://127.0.0.1:" + std::to_string(socks_port_)},
                                   {"username", "alice"},
                                   {"password", "s3cr3t:pass"}});
    window->profile_table->cellWidget(0, 5)->findChildren<QPushButton*>().at(1)->click();
    // Checked right after the click, so the row must change before the background test has
    // produced a result.
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⏳ Проверка прокси…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->background_idle(); }, 60000));
    // Brings pending changes to disk, since the checks below read the files and not the book.
    window->book().flush();
    ASSERT_EQ(prompter_.shown.size(), 1U);
    const std::string& text = prompter_.shown[0].text;
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Information);
    EXPECT_EQ(saved("profiles.json")["last_external_ip"], "198.51.100.20");
    EXPECT_EQ(saved("proxies.json")["last_external_ip"], "198.51.100.20");
    // The latency is measured and differs from run to run. The test takes it from the proxy record
    // and requires the same number in the profile and in the message.
    const auto latency = saved("proxies.json")["last_latency_ms"];
    EXPECT_EQ(saved("profiles.json")["last_proxy_latency_ms"], latency);
    EXPECT_EQ(text, "Прокси работает\n\nIP: 198.51.100.20\nСкорость: " + latency.dump() + " мс");
    // Once an external IP is known, the status cell shows it on a second line under the state.
    EXPECT_EQ(window->profile_table->item(0, 4)->text(), "⚫ Закрыт\n198.51.100.20");

    prompter_.shown.clear();
    // Plain assignment would destroy the old window last, after open_window() had rewritten the
    // lists and built the new one. The reset keeps two windows from being alive on the same files.
    window.reset();
    // A loopback port picked as free, so the upstream connection should fail there and the proxy
    // test should end in an error.
    window = open_window(Json{{"server", "socks5://127.0.0.1:" + std::to_string(test::free_loopback_port())}});
    window->book().flush();
    // Read after the flush, so the later comparison sees only what the failed test itself might
    // write.
    const std::string profiles_before = test::read_file(account_dir() / "profiles.json");
    window->test_proxy("p1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->background_idle(); }, 60000));
    window->book().flush();
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompter_.shown[0].text.rfind("Прокси не работает:\n\n", 0), 0U) << prompter_.shown[0].text;
    // The wording of the reason is left open, but something has to follow the heading.
    EXPECT_GT(prompter_.shown[0].text.size(), std::string("Прокси не работает:\n\n").size());
    EXPECT_EQ(test::read_file(account_dir() / "profiles.json"), profiles_before);
}

}  // namespace
}  // namespace bexlor::app
