// Starting, stopping and closing profiles from the main window: bulk and row actions, starts
// that hang or fail, and a close while work is under way.
#include "profile_actions_fixture.h"
#include "silent_upstream.h"

namespace bexlor::app::test_profiles {
namespace {

TEST_F(ProfileActionsTest, BulkStartOpensTheStoppedTickedProfilesAndCollectsFailures) {
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Main"},
                                             {"proxy_type", "HTTP"},
                                             {"config", {{"server", "http://10.0.0.1:3128"}}}}}));
    Json with_proxy = profile("p2", "Второй", true);
    with_proxy["proxy_id"] = "x1";
    write_list("profiles.json", Json::array({profile("p1", "Первый", true), with_proxy, profile("p3", "Третий", true),
                                             profile("p4", "Не выбран")}));
    auto window = open_window();

    start_selected_action(*window)->trigger();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(messages(), (std::vector<std::string>{}));
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p1", "p2", "p3"}));
    launched_.clear();
    stop_selected_action(*window)->trigger();
    EXPECT_EQ(window->session_count(), 0U);
    ASSERT_TRUE(test::wait_until_idle(*window));
    for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(browsers_[id]->terminated, 1) << id;

    // One running and two stopped: only the stopped ones start; one of them fails.
    start_fake(*window, "p1");
    failing_["p3"] = "Google Chrome или Microsoft Edge не найден.";
    start_selected_action(*window)->trigger();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p2", "p3"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Не удалось запустить:\n\nТретий: Google Chrome или Microsoft Edge не найден."}));
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_TRUE(window->is_running("p2"));
    EXPECT_FALSE(window->is_running("p3"));

    // The launch got the linked proxy's config; the record keeps what the launch reported.
    EXPECT_EQ(launched_runtime("p2")["proxy"], (Json{{"server", "http://10.0.0.1:3128"}}));
    EXPECT_TRUE(launched_runtime("p3")["proxy"].is_null());
    const Json saved = read_list("profiles.json");
    EXPECT_EQ(saved[1]["browser_engine"], "Chromium");
    EXPECT_EQ(saved[1]["last_external_ip"], "198.51.100.4");
    EXPECT_EQ(saved[1]["last_proxy_port"], 40123);
    EXPECT_FALSE(saved[1].contains("proxy")) << "the runtime copy is not stored";

    // Nothing ticked: both bulk actions only warn.
    window->book().set_selected(window->book().selected_ids(), false);
    prompter_.shown.clear();
    launched_.clear();
    start_selected_action(*window)->trigger();
    stop_selected_action(*window)->trigger();
    move_button(*window)->click();
    EXPECT_TRUE(window->background_idle());
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_EQ(messages(), std::vector<std::string>(3, "Сначала выберите профили галочками."));
}

TEST_F(ProfileActionsTest, BulkStartOfMoreThanTenAsksOnce) {
    Json profiles = Json::array();
    for (int i = 1; i <= 11; ++i) profiles.push_back(profile("p" + std::to_string(i), "П" + std::to_string(i), true));
    write_list("profiles.json", profiles);
    auto window = open_window();

    start_selected_action(*window)->trigger();  // no answer: Cancel
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Запуск профилей");
    EXPECT_EQ(prompter_.shown[0].text, "Запустить профилей: 11?");
    EXPECT_TRUE(window->background_idle());
    EXPECT_TRUE(launched_ids().empty());

    prompter_.answers = {true};
    start_selected_action(*window)->trigger();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(prompter_.shown.size(), 2U) << "one question for the whole start";
    EXPECT_EQ(launched_ids().size(), 11U);

    // Ten or fewer still to start: no question.
    window->close_profile("p1");
    ASSERT_TRUE(test::wait_until_idle(*window));
    start_selected_action(*window)->trigger();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(prompter_.shown.size(), 2U);
    EXPECT_TRUE(window->is_running("p1"));
}

TEST_F(ProfileActionsTest, OpenFromTheRowShowsAFailureAndTheRunningRowStopsFocusesAndRestarts) {
    write_list("profiles.json", Json::array({profile("p1", "Один")}));
    auto window = open_window();
    failing_["p1"] = "Не удалось запустить браузер.";
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Браузер не запущен.\n\nПричина:\nНе удалось запустить браузер."}));
    EXPECT_EQ(window->session_count(), 0U);

    failing_.clear();
    prompter_.shown.clear();
    QTest::qWait(ROW_CLICK_PAUSE_MS);  // a click right after another is the same click
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    ASSERT_TRUE(window->is_running("p1"));
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "🟢 Открыт");
    EXPECT_EQ(row_button(*window, 0, 0)->text(), "⏹");

    // Focus: a window that cannot be found is reported after a second try.
    browsers_["p1"]->focus_result = false;
    QTest::qWait(ROW_CLICK_PAUSE_MS);  // a click right after another is the same click
    row_button(*window, 0, 2)->click();
    EXPECT_EQ(browsers_["p1"]->focused, 2);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Окно браузера пока не найдено."}));

    // "↗" is enabled only while the session knows a window; the run-state poll looks again.
    browsers_["p1"]->has_window = false;
    window->refresh_runtime_state();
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
    EXPECT_EQ(prompter_.shown.size(), 1U);

    // Restart: stopped now, started again a quarter of a second later.
    const auto first = browsers_["p1"];
    QTest::qWait(ROW_CLICK_PAUSE_MS);  // a click right after another is the same click
    row_button(*window, 0, 3)->click();
    EXPECT_FALSE(window->is_running("p1"));
    EXPECT_EQ(launched_ids().size(), 2U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return launched_ids().size() == 3 && window->background_idle(); }, 5000));
    EXPECT_EQ(first->terminated, 1);
    EXPECT_TRUE(window->is_running("p1"));

    // The browser is closed from outside: one poll turns the row closed.
    browsers_["p1"]->exit_status = 0;
    window->refresh_runtime_state();
    EXPECT_EQ(window->session_count(), 0U);
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⚫ Закрыт");
    // What the ended session still holds (its agent) is let go on a worker, not in the poll.
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(browsers_["p1"]->terminated, 1);

    // A browser that fails right after its start (Chromium refuses to run as root, for one) is
    // a start that did not happen, and the person reads so; one closed by the person is not.
    EXPECT_EQ(messages().size(), 1U) << "closed with status 0: nothing to say";
    QTest::qWait(ROW_CLICK_PAUSE_MS);  // a click right after another is the same click
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    browsers_["p1"]->exit_status = 1;
    window->refresh_runtime_state();
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⚫ Закрыт");
    ASSERT_EQ(messages().size(), 2U);
    EXPECT_EQ(messages()[1].rfind("Браузер профиля «Один» закрылся сразу после запуска (код 1).", 0), 0U)
        << messages()[1];
    prompter_.shown.pop_back();

    // A stop that fails still forgets the session.
    QTest::qWait(ROW_CLICK_PAUSE_MS);  // a click right after another is the same click
    row_button(*window, 0, 0)->click();
    ASSERT_TRUE(test::wait_until_idle(*window));
    browsers_["p1"]->terminate_fails = true;
    QTest::qWait(ROW_CLICK_PAUSE_MS);  // a click right after another is the same click
    row_button(*window, 0, 0)->click();
    EXPECT_EQ(window->session_count(), 0U);
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⚫ Закрыт");
}

// Two clicks on the same spot of the table, as a double-click lands.
TEST_F(ProfileActionsTest, ADoubleClickOnStartStartsOnceAndLeavesTheProfileRunning) {
    write_list("profiles.json", Json::array({profile("p1", "Один")}));
    auto window = open_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QWidget* viewport = profile_table(*window)->viewport();
    const QPoint spot = row_button(*window, 0, 0)->mapTo(viewport, row_button(*window, 0, 0)->rect().center());
    const auto click_spot = [&] {
        QWidget* under = viewport->childAt(spot);
        ASSERT_NE(under, nullptr);
        QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(viewport, spot));
    };

    gate_.hold("p1");
    click_spot();
    QTest::qWait(100);
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⏳ Запуск…");
    EXPECT_FALSE(row_button(*window, 0, 0)->isEnabled());
    EXPECT_EQ(row_button(*window, 0, 0)->toolTip(), "Профиль запускается");
    click_spot();

    // Whoever else asks meanwhile hears that the profile is busy.
    std::vector<std::string> codes;
    const LaunchDone note = [&](const LaunchOutcome& result) { codes.push_back(result.code); };
    window->request_start("p1", {}, note);
    window->request_stop("p1", note);
    window->request_start("nope", {}, note);
    EXPECT_EQ(codes, (std::vector<std::string>{remote::BUSY, remote::BUSY, remote::NOT_FOUND}));

    gate_.release("p1");
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"p1"}));
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_EQ(browsers_["p1"]->terminated, 0);
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "🟢 Открыт");
    EXPECT_TRUE(messages().empty());

    // The same entry starts and stops for other callers, saying how it went.
    std::optional<LaunchOutcome> outcome;
    window->request_start("p1", {}, [&](const LaunchOutcome& result) { outcome = result; });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, "already_running");
    outcome.reset();
    window->request_stop("p1", [&](const LaunchOutcome& result) { outcome = result; });
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⏳ Остановка…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->code, "stopped");
    EXPECT_EQ(browsers_["p1"]->terminated, 1);
    outcome.reset();
    window->request_start("p1", {}, [&](const LaunchOutcome& result) { outcome = result; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->code, "started");
    EXPECT_EQ(outcome->user_data_dir, window->store().profile_dir("p1") / profiles::chrome_user_data_name("p1"));
}

TEST_F(ProfileActionsTest, TheWindowKeepsServingEventsWhileAStartHangs) {
    write_list("profiles.json", Json::array({profile("p1", "Один"), profile("p2", "Два")}));
    auto window = open_window();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);

    gate_.hold("p1");
    row_button(*window, 0, 0)->click();
    QTest::qWait(500);
    // A start on the GUI thread would have let no tick through.
    EXPECT_GT(ticks, 10);
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⏳ Запуск…");
    // The other row still works meanwhile.
    row_button(*window, 1, 0)->click();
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
    failing_["p3"] = "Прокси не ответил.";
    start_selected_action(*window)->trigger();

    const std::vector<std::string> others = {"p1", "p2", "p4", "p5"};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(others.begin(), others.end(), [&](const std::string& id) {
                return window->is_running(id) && window->shown_activity(id) == MainWindow::RowActivity::None;
            });
        },
        5000));
    EXPECT_EQ(window->row_activity("p3"), MainWindow::RowActivity::Starting);
    EXPECT_EQ(column(profile_table(*window), 4), (std::vector<std::string>{"🟢 Открыт", "🟢 Открыт", "⏳ Запуск…",
                                                                          "🟢 Открыт", "🟢 Открыт"}));
    EXPECT_TRUE(messages().empty()) << "the failures are shown once every start has reported";

    gate_.release("p3");
    ASSERT_TRUE(test::wait_until_idle(*window));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Не удалось запустить:\n\np3: Прокси не ответил."}));
    EXPECT_EQ(column(profile_table(*window), 4)[2], "⚫ Закрыт");
}

// A stand-in browser that is a real child process, so a leftover would show.
class ChildSession final : public ProfileSession {
public:
    explicit ChildSession(platform::Process process) : process_(std::move(process)) {}
    std::optional<int> poll() override { return process_.poll(); }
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
    std::atomic<long> child{0};
    MainWindowServices services;
    services.prompter = &prompter_;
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
    QApplication::sendEvent(window.get(), &event);
    EXPECT_FALSE(event.isAccepted()) << "the start is still under way";
    EXPECT_TRUE(prompter_.shown.empty()) << "nothing runs yet, so nothing to ask";
    QTest::qWait(100);
    EXPECT_FALSE(window->shutdown_done());

    gate_.release("p1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_done(); }, 10000));
    EXPECT_EQ(window->session_count(), 0U);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child.load()))) << "the stand-in browser was left running";
    EXPECT_TRUE(prompter_.shown.empty());
}

TEST_F(ProfileActionsTest, ClosingAsksWithTheRunningCountAndStopsAndSavesOnYes) {
    write_list("profiles.json", Json::array({profile("p1", "A"), profile("p2", "B"), profile("p3", "C")}));
    auto window = open_window();
    start_fake(*window, "p1");
    start_fake(*window, "p3");
    fs::remove(file("folders.json"));

    QCloseEvent refused;
    QApplication::sendEvent(window.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Закрыть приложение");
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Question);
    EXPECT_EQ(prompter_.shown[0].text, "Открыто профилей: 2.\nОстановить их и закрыть приложение?");
    EXPECT_TRUE(window->is_running("p1"));
    EXPECT_TRUE(timer(*window)->isActive());

    // Yes: the stops run in the background and the window closes once they are done.
    prompter_.answers = {true};
    QCloseEvent accepted;
    QApplication::sendEvent(window.get(), &accepted);
    EXPECT_EQ(window->session_count(), 0U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_done(); }, 10000));
    EXPECT_EQ(browsers_["p1"]->terminated, 1);
    EXPECT_EQ(browsers_["p3"]->terminated, 1);
    EXPECT_FALSE(timer(*window)->isActive());
    EXPECT_TRUE(window->shutdown_done());
    EXPECT_TRUE(fs::exists(file("folders.json"))) << "the three lists are saved";

    QCloseEvent again;
    QApplication::sendEvent(window.get(), &again);
    EXPECT_TRUE(again.isAccepted());
    EXPECT_EQ(prompter_.shown.size(), 2U);
}

TEST_F(ProfileActionsTest, ClosingDuringAnUpdateInstallStopsProfilesWithoutAsking) {
    write_list("profiles.json", Json::array({profile("p1", "A")}));
    auto window = open_window();
    start_fake(*window, "p1");
    window->mark_update_installing();
    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_done(); }, 10000));
    EXPECT_TRUE(prompter_.shown.empty());
    EXPECT_EQ(browsers_["p1"]->terminated, 1);
}

// The real launch (the program's own agent, a stand-in browser) against an upstream that hangs.
class CancelledStartTest : public test::WindowFixture {
protected:
    CancelledStartTest() : WindowFixture(ACCOUNT) {
        test::write_file(temp_.path() / "bin/chromium", "#!/bin/sh\nexec sleep 300\n");
        fs::permissions(temp_.path() / "bin/chromium", fs::perms::owner_all);
    }
    test::ScopedEnv path_{"PATH", ((temp_.path() / "bin").string() + ":/usr/bin:/bin").c_str()};
    test::SilentUpstream upstream_;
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
    window->open_profile("p1");
    // The agent is up and the IP check waits on the upstream.
    ASSERT_TRUE(QTest::qWaitFor([&] { return upstream_.accepted() > 0; }, 20000));
    const std::string data_root = temp_.path().string();
    EXPECT_FALSE(test::processes_mentioning(data_root).empty()) << "the agent should be running now";

    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    EXPECT_FALSE(event.isAccepted()) << "the start is still under way";
    // Far less than the check's own time-outs (twice 20 s): the close cut it short.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_done(); }, 8000));
    EXPECT_EQ(window->session_count(), 0U);
    EXPECT_TRUE(test::processes_mentioning(data_root).empty()) << "an agent or browser outlived the window";
    EXPECT_TRUE(prompter_.shown.empty()) << "a cancelled start is no failure to report";
}

}  // namespace
}  // namespace bexlor::app::test_profiles
