// Creating, editing, moving and deleting profiles from the main window, and the row's proxy
// test against a real agent.
#include "profile_actions_fixture.h"

namespace bexlor::app::test_profiles {
namespace {

// Drives a main window by clicking its widgets, triggering its actions and calling its methods,
// then compares the JSON lists on disk, the records in memory and the table. The lists are written
// before the window opens, so each test starts from known records. Queued answers take the place
// of the profile dialog and of the yes/no questions, and are used up in order, one per question.
// Two small helpers cause failures on demand: an icon renderer that can be told to throw and a
// guard that pins a file. The last fixture works over a real network path, so it waits for
// background work before it looks at results.
TEST_F(ProfileActionsTest, MoveSetsTheChosenFolderOnEveryTickedProfileEvenHiddenOnes) {
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}, {{"id", "f2"}, {"name", "Дом"}}}));
    // p1 and p2 are ticked but sit in different folders; p3 is the unticked control and must keep
    // its folder through both moves.
    write_list("profiles.json", Json::array({profile("p1", "A", true, "f1"), profile("p2", "B", true, "f2"),
                                             profile("p3", "C", false, "f2")}));
    auto window = open_window();
    // Only p1 is in f1, so the table shrinks to one row while p2 keeps its tick out of sight.
    folder_list(*window)->setCurrentRow(2);  // "Работа": p2 is hidden
    ASSERT_EQ(profile_table(*window)->rowCount(), 1);
    move_combo(*window)->setCurrentIndex(0);  // "Без папки"
    move_button(*window)->click();
    const Json saved = read_list("profiles.json");
    EXPECT_EQ(saved[0]["folder_id"], "");
    EXPECT_EQ(saved[1]["folder_id"], "");
    EXPECT_EQ(saved[2]["folder_id"], "f2");
    EXPECT_TRUE(saved[0]["selected"].get<bool>()) << "the ticks stay";

    // Entry 0 clears the folder, so the stored folders start at 1 and entry 2 is f2. No profile is
    // ticked again before this second move: it relies on the ticks that the first one left in
    // place.
    move_combo(*window)->setCurrentIndex(2);
    move_button(*window)->click();
    EXPECT_EQ(read_list("profiles.json")[1]["folder_id"], "f2");
}

TEST_F(ProfileActionsTest, CreatingWithTheSameProxyReusesItsRecordAndAnotherPasswordMakesANewOne) {
    auto window = open_window();
    const Json proxy = {{"server", "http://10.0.0.5:8080"}, {"username", "u"}, {"password", "one"}};
    // Server and user name stay equal, so the password alone decides whether a stored proxy counts
    // as the same one.
    Json other_password = proxy;
    other_password["password"] = "two";
    // Five answers for five triggers: a cancel, two profiles with the same proxy, one with the
    // changed password and one with no proxy.
    dialog_answers_ = {std::nullopt, dialog_result("Первый", proxy), dialog_result("Второй", proxy),
                       dialog_result("Третий", other_password), dialog_result("Прямой")};

    new_profile_action(*window)->trigger();  // cancelled
    EXPECT_TRUE(window->book().profiles().empty());
    EXPECT_EQ(read_list("profiles.json"), Json::array());
    for (int i = 0; i < 4; ++i) new_profile_action(*window)->trigger();

    const Json profiles_saved = read_list("profiles.json");
    const Json proxies_saved = read_list("proxies.json");
    ASSERT_EQ(profiles_saved.size(), 4U);
    // Four profiles yield two records: the first two share one, the third adds its own, and the
    // fourth adds none and stores an empty proxy_id.
    ASSERT_EQ(proxies_saved.size(), 2U);
    EXPECT_EQ(proxies_saved[0]["name"], "Прокси 1");
    EXPECT_EQ(proxies_saved[0]["proxy_type"], "HTTP");
    EXPECT_EQ(proxies_saved[0]["last_external_ip"], "203.0.113.9");
    EXPECT_EQ(proxies_saved[0]["last_latency_ms"], 140);
    EXPECT_EQ(proxies_saved[1]["name"], "Прокси 2");
    EXPECT_EQ(window->book().proxies()[1]["config"]["password"], "two");
    EXPECT_EQ(profiles_saved[0]["proxy_id"], proxies_saved[0]["id"]);
    EXPECT_EQ(profiles_saved[1]["proxy_id"], proxies_saved[0]["id"]);
    EXPECT_EQ(profiles_saved[2]["proxy_id"], proxies_saved[1]["id"]);
    EXPECT_EQ(profiles_saved[3]["proxy_id"], "");

    const Json& first = profiles_saved[0];
    // The id is generated on creation and also locates the profile's directory, so the icon check
    // below depends on it.
    const std::string id = first["id"].get<std::string>();
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(first["name"], "Первый");
    EXPECT_EQ(first["selected"], false);
    EXPECT_TRUE(first["created_at"].is_number());
    EXPECT_EQ(first["window_color"], "#2563EB");
    EXPECT_TRUE(fs::exists(window->store().profile_dir(id) / "identity/profile.ico"));
    EXPECT_EQ(profile_table(*window)->rowCount(), 4);
    EXPECT_EQ(profile_table(*window)->item(3, 1)->text(), "Прямой");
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
    // The test wrote no icon for p1, so the file has to have been drawn by the time the window is
    // open.
    ASSERT_TRUE(fs::exists(icon));
    // Taken from the loaded record and handed back in the dialog answer below; otherwise the
    // answer could differ in its icon text and the edit would no longer be a change of folder
    // alone.
    const std::string icon_text = window->book().profiles()[0]["window_icon_text"].get<std::string>();

    // Only the folder changes: the icon file stays as it was.
    fs::last_write_time(icon, fs::last_write_time(icon) - 1h);
    // The file has just been dated an hour back, so a redraw would show even where timestamps are
    // coarse. The time is read back instead of computed, as the file system may round it.
    const auto before = fs::last_write_time(icon);
    Json same = dialog_result("Старое имя", {{"server", "http://10.0.0.1:3128"}}, "f1");
    same["window_icon_text"] = icon_text;
    dialog_answers_ = {same};
    window->edit_profile("p1");
    ASSERT_EQ(dialog_given_.size(), 1U);
    // The stored profile holds only proxy_id, so the config the dialog received has to come from
    // the linked record.
    EXPECT_EQ((*dialog_given_[0])["proxy"], (Json{{"server", "http://10.0.0.1:3128"}}));
    EXPECT_EQ(read_list("profiles.json")[0]["folder_id"], "f1");
    EXPECT_EQ(fs::last_write_time(icon), before);
    // The answer repeats the linked server, so the existing record is matched and no second one
    // appears.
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
    // The rename replaces the name and the icon, while the id and the proxy link stay, so the
    // profile still leads to the same directory and proxy.
    EXPECT_EQ(saved["proxy_id"], "x1");

    // Cancelled: nothing changes.
    const std::string text = read_text("profiles.json");
    // Both queued answers are used up by now, so this dialog returns nothing. The file is compared
    // as raw text, which would also reveal a change in formatting.
    window->edit_profile("p1");
    EXPECT_EQ(read_text("profiles.json"), text);
}

// Paints icons until told to fail.
class SwitchableRenderer final : public profiles::IconRenderer {
public:
    // The flag is looked at on every call, so a test can let the window open with working icons
    // and break the drawing afterwards.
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
    // Declared before the window, which gets only a pointer to it, so that it is destroyed after
    // the window.
    SwitchableRenderer renderer;
    MainWindowServices services;
    services.prompter = &prompter_;
    services.icon_renderer = &renderer;
    services.profile_dialog = [this](QWidget*, const std::optional<Record>&, const RecordList&,
                                     const RecordList&) -> std::optional<Record> {
        // Takes the front answer without looking whether there is one: a test must queue one
        // answer for each dialog it opens.
        std::optional<Record> answer = dialog_answers_.front();
        dialog_answers_.pop_front();
        return answer;
    };
    MainWindow window(accounts::Account{"id-1", "tester", 0, "active"}, nullptr,
                      std::make_unique<profiles::ProfileStore>(temp_.path(), ACCOUNT), std::move(services));
    // Taken after the window has opened, so anything that opening writes is already part of the
    // baseline.
    const std::string profiles_before = read_text("profiles.json");
    // Counts the entries under profiles, so a directory left behind by the failed creation would
    // show as one more at the end.
    const std::size_t dirs_before = std::distance(fs::directory_iterator(account_dir() / "profiles"),
                                                  fs::directory_iterator());
    // Switched on only now, so that opening the window could still paint.
    renderer.failing = true;
    // The first answer goes to the creation and brings a proxy, the second renames p1, which
    // forces a redraw.
    dialog_answers_ = {dialog_result("Новый", {{"server", "http://10.0.0.7:80"}}), dialog_result("Новое имя")};

    window.create_profile();
    window.edit_profile("p1");
    EXPECT_EQ(messages(), (std::vector<std::string>{"Не удалось создать иконку профиля:\nНе удалось нарисовать иконку.",
                                                    "Не удалось обновить иконку профиля:\nНе удалось нарисовать иконку."}));
    EXPECT_EQ(read_text("profiles.json"), profiles_before);
    EXPECT_EQ(read_list("proxies.json"), Json::array()) << "no proxy record for a profile never made";
    EXPECT_EQ(window.book().profiles().size(), 1U);
    // The records in memory are checked as well as the file: a new name kept only in the book
    // would reach the disk with some later save.
    EXPECT_EQ(window.book().profiles()[0]["name"], "Старое имя");
    EXPECT_EQ(std::distance(fs::directory_iterator(account_dir() / "profiles"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(dirs_before));
}

// Makes a file undeletable for as long as the object lives.
class ImmutableFile {
public:
    explicit ImmutableFile(fs::path path) : path_(std::move(path)) {
        // A non-zero exit, for instance without the needed rights or on a file system that lacks
        // the attribute, leaves ok_ false.
        ok_ = platform::Process::start({"chattr", "+i", path_.string()}).wait(10s) == 0;
    }
    // The flag has to come off again, or neither a later delete nor the clean-up of the directory
    // could remove the file. Nothing is undone if pinning failed.
    ~ImmutableFile() {
        if (ok_) platform::Process::start({"chattr", "-i", path_.string()}).wait(10s);
    }
    bool ok() const { return ok_; }

private:
    fs::path path_;
    bool ok_ = false;
};

TEST_F(ProfileActionsTest, DeleteRemovesTheAgentsLogAndFoldersOfThatProfileOnly) {
    write_list("profiles.json", Json::array({profile("p1", "Уходит"), profile("p2", "Остаётся")}));
    auto window = open_window();
    for (const char* id : {"p1", "p2"}) {
        // These paths lie under the data root and not in the account's own directory, so removing
        // the profile directory alone would leave them behind.
        test::write_file(temp_.path() / "logs/profiles" / id / "proxy-agent.log", "upstream=socks5://10.0.0.1:1080");
        fs::create_directories(temp_.path() / "temp/proxy-agent" / id);
    }
    prompter_.answers = {true};
    window->delete_profile("p1");
    EXPECT_FALSE(fs::exists(temp_.path() / "logs/profiles/p1"));
    EXPECT_FALSE(fs::exists(temp_.path() / "temp/proxy-agent/p1"));
    EXPECT_TRUE(fs::exists(temp_.path() / "logs/profiles/p2/proxy-agent.log"));
    EXPECT_TRUE(fs::exists(temp_.path() / "temp/proxy-agent/p2"));
}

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
        // The inner block ends the pin before the last delete, which needs the file to be
        // removable again.
        ImmutableFile pinned(dir / "Default/Cookies");
        if (!pinned.ok()) GTEST_SKIP() << "chattr cannot pin a file here";
        prompter_.answers = {true};
        window->delete_profile("p1");
        // Three messages so far: the question that was cancelled, the question answered yes, and
        // the failure.
        ASSERT_EQ(prompter_.shown.size(), 3U);
        // Only the beginning is compared, since the rest is the reason and may differ between
        // systems.
        EXPECT_EQ(prompter_.shown[2].text.rfind("Не удалось удалить данные:\n", 0), 0U) << prompter_.shown[2].text;
        // The record outlives a failed removal, so the profile stays listed and the delete can be
        // tried again, as happens next.
        EXPECT_EQ(read_list("profiles.json").size(), 2U);
    }

    prompter_.answers = {true};
    window->delete_profile("p1");
    EXPECT_FALSE(fs::exists(dir));
    const Json saved = read_list("profiles.json");
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0]["id"], "p2");
    EXPECT_EQ(read_list("proxies.json").size(), 1U);
    EXPECT_EQ(profile_table(*window)->rowCount(), 1);
}

// The row's proxy test against a real agent and a real SOCKS5 upstream with a password.
class ProxyTestActionTest : public test::IpEchoFixture {
protected:
    void SetUp() override {
        test::IpEchoFixture::SetUp();
        // A skip in the base set-up only returns from that function, so it has to be checked here
        // before going on.
        if (IsSkipped()) return;
        profiles::ProfileStore(data_.path(), ACCOUNT).ensure_storage();
    }
    fs::path account_dir() const { return profiles::account_data_dir(data_.path(), ACCOUNT); }
    // Overwrites both lists with one proxy and one profile linked to it, then opens a window on
    // them. A second call therefore starts without the results of an earlier test.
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
    // Returns the first record only, which is enough because each list here holds exactly one.
    Json saved(const char* name) const {
        return Json::parse(test::read_file(account_dir() / name))[0];
    }

    test::ScriptedPrompter prompter_;
};

TEST_F(ProxyTestActionTest, AWorkingProxyIsReportedAndRememberedAndARefusedOneOnlyReported) {
    // The password contains a colon, the character that often separates user and password, so it
    // must reach the upstream unsplit.
    auto window = open_window(Json{{"server", "socks5://127.0.0.1:" + std::to_string(socks_port_)},
                                   {"username", "alice"},
                                   {"password", "s3cr3t:pass"}});
    profile_table(*window)->cellWidget(0, 5)->findChildren<QPushButton*>().at(1)->click();
    // Checked before the event loop runs again, so the click itself has to set this text.
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⏳ Проверка прокси…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->background_idle(); }, 60000));
    // Forces pending changes to disk; the checks below read the files, not the book.
    window->book().flush();
    ASSERT_EQ(prompter_.shown.size(), 1U);
    const std::string& text = prompter_.shown[0].text;
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Information);
    EXPECT_EQ(saved("profiles.json")["last_external_ip"], "198.51.100.20");
    EXPECT_EQ(saved("proxies.json")["last_external_ip"], "198.51.100.20");
    // The measured time differs from run to run, so the saved value becomes the reference for both
    // the profile's copy and the message.
    const auto latency = saved("proxies.json")["last_latency_ms"];
    EXPECT_EQ(saved("profiles.json")["last_proxy_latency_ms"], latency);
    EXPECT_EQ(text, "Прокси работает\n\nIP: 198.51.100.20\nСкорость: " + latency.dump() + " мс");
    EXPECT_EQ(profile_table(*window)->item(0, 4)->text(), "⚫ Закрыт\n198.51.100.20");

    prompter_.shown.clear();
    // The old window goes first, so it cannot save its own records over the lists written next.
    window.reset();
    // A port that was just found free has no listener, so the connection is refused.
    window = open_window(Json{{"server", "socks5://127.0.0.1:" + std::to_string(test::free_loopback_port())}});
    window->book().flush();
    const std::string profiles_before = test::read_file(account_dir() / "profiles.json");
    window->test_proxy("p1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->background_idle(); }, 60000));
    window->book().flush();
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompter_.shown[0].text.rfind("Прокси не работает:\n\n", 0), 0U) << prompter_.shown[0].text;
    // Longer than the bare heading, so some reason has to follow it, whatever its wording.
    EXPECT_GT(prompter_.shown[0].text.size(), std::string("Прокси не работает:\n\n").size());
    // An unchanged file means that a failed test stores nothing in the profile's record.
    EXPECT_EQ(test::read_file(account_dir() / "profiles.json"), profiles_before);
}

}  // namespace
}  // namespace bexlor::app::test_profiles
