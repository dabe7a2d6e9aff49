/*
 * Drives a real main window over JSON lists written into a data folder and checks both what it
 * shows and what it saves. A test that needs records writes its lists first, because opening the
 * window is what reads them and brings them up to date; it then acts through widgets or window
 * methods and reads the widgets, the window's book or the files again. Fake sessions handed to the
 * window stand for running browsers, so a test decides when one ends. Cells are found by column
 * number: in the profile table 0 is the tick box, 1 the name, 2 the folder, 3 the proxy, 4 the
 * status and 5 the buttons.
 */
#include "app/main_window.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_session.h"
#include "profiles/storage.h"
#include "scripted_prompter.h"
#include "test_support.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::app {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* const ACCOUNT = "acc_main";

using test::FakeBrowser;
using test::FakeSession;

class MainWindowTest : public test::WindowFixture {
protected:
    MainWindowTest() : WindowFixture(ACCOUNT) {}

    // Matches by prefix because a folder's entry ends with its number of profiles: "📁  Работа"
    // finds "📁  Работа   2" and keeps working when the count changes. Setting the current row
    // leaves the filtering to the window itself.
    static void choose_folder(MainWindow& window, const QString& text_prefix) {
        for (int row = 0; row < folder_list(window)->count(); ++row) {
            if (folder_list(window)->item(row)->text().startsWith(text_prefix)) {
                folder_list(window)->setCurrentRow(row);
                return;
            }
        }
        // Reached only when no entry matched. FAIL() leaves this helper alone, so the calling test
        // records the failure and goes on.
        FAIL() << "no folder entry " << text_prefix.toStdString();
    }
};

// A record with its id, folder, tick and proxy link all present; an empty proxy_id means no linked
// proxy, and tests that need a link overwrite it afterwards.
Json profile(const std::string& id, const std::string& name, const std::string& folder, bool selected = false) {
    return Json{{"id", id}, {"name", name}, {"folder_id", folder}, {"selected", selected}, {"proxy_id", ""}};
}

// Three openings over the same files: the first repairs the records, the second links the one copy
// left over, and the third must write nothing. Each window lives in its own block so that it is
// gone before the next one reads the files.
TEST_F(MainWindowTest, NormalisationBringsLegacyRecordsUpToDateAndSavesOnlyWhenSomethingChanged) {
    const Json socks_copy = {{"server", "socks5://10.0.0.1:1080"}, {"username", "u"}, {"password", "p"}};
    // Equality of ordered_json objects depends on the order of their keys, so a plain comparison
    // would call these two copies different. They have to be matched by content for both profiles
    // to share one record.
    const Json same_copy_reordered = {{"password", "p"}, {"username", "u"}, {"server", "socks5://10.0.0.1:1080"}};
    write_list("profiles.json",
               Json::array({
                   {{"name", "Без всего"}, {"proxy", socks_copy}, {"last_proxy_latency_ms", 120}},
                   {{"id", "b2"}, {"name", "Same copy"}, {"folder_id", ""}, {"selected", true},
                    {"proxy", same_copy_reordered}},
                   {{"id", "c3"}, {"name", "Dangling"}, {"folder_id", ""}, {"selected", false},
                    {"proxy_id", "gone"}, {"proxy_type", "HTTP"}, {"proxy", {{"server", "http://10.0.0.9:3128"}}}},
               }));
    // The stored type and the server's scheme disagree on purpose, and the scheme is in capitals.
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Old"},
                                             {"proxy_type", "HTTP"},
                                             {"config", {{"server", "SOCKS5://10.0.0.2:1080"}}}}}));

    {
        auto window = open_window();
        // Read while the window is still open, so the repaired lists must have been saved by the
        // opening and not by the closing.
        const Json profiles = read_list("profiles.json");
        const Json proxies = read_list("proxies.json");
        ASSERT_EQ(profiles.size(), 3U);
        // The stored x1 plus one record for the two equal copies. The third profile's copy adds
        // none in this opening.
        ASSERT_EQ(proxies.size(), 2U);

        // This profile was stored without id, folder or tick: it gets a new 32-character id, an
        // empty folder and an unticked state.
        const Json& first = profiles[0];
        EXPECT_EQ(first["id"].get<std::string>().size(), 32U);
        EXPECT_EQ(first["folder_id"], "");
        EXPECT_EQ(first["selected"], false);
        EXPECT_EQ(first["window_icon"], "identity/profile.ico");

        // The scheme of the server address wins over the stored "HTTP", whatever its case.
        EXPECT_EQ(proxies[0]["proxy_type"], "SOCKS5");
        const Json& created = proxies[1];
        // The number in the name follows the record's place in the list: second here, and third
        // for the one made at the next opening.
        EXPECT_EQ(created["name"], "Прокси 2");
        EXPECT_EQ(created["proxy_type"], "SOCKS5");
        EXPECT_EQ(created["config"]["server"], "socks5://10.0.0.1:1080");
        EXPECT_EQ(created["config"]["username"], "u");
        // The latency measured for the legacy profile moves to the new record along with its copy.
        EXPECT_EQ(created["last_latency_ms"], 120);
        // Both legacy profiles with an equal copy share the one new record.
        EXPECT_EQ(first["proxy_id"], created["id"]);
        EXPECT_EQ(profiles[1]["proxy_id"], created["id"]);
        EXPECT_EQ(first["proxy_type"], "SOCKS5");
        EXPECT_EQ(profiles[1]["selected"], true);

        // "gone" names no proxy record, so the link is cleared and the type falls back to DIRECT
        // although "HTTP" was stored.
        EXPECT_EQ(profiles[2]["proxy_id"], "");
        EXPECT_EQ(profiles[2]["proxy_type"], "DIRECT");
        // The profile's own copy survives the cleared link and is what the proxy column shows; the
        // next opening relies on it to make a record.
        EXPECT_EQ(column(profile_table(*window), 3)[2], "http://10.0.0.9:3128");
        // The password is kept in memory for the launch, protected on disk.
        EXPECT_EQ(window->book().proxies()[1]["config"]["password"], "p");
        EXPECT_NE(created["config"]["password"], "p");
    }
    {
        // The dangling profile's own copy is linked to a record at the next opening.
        auto window = open_window();
        const Json profiles = read_list("profiles.json");
        const Json proxies = read_list("proxies.json");
        ASSERT_EQ(proxies.size(), 3U);
        EXPECT_EQ(proxies[2]["name"], "Прокси 3");
        EXPECT_EQ(proxies[2]["proxy_type"], "HTTP");
        EXPECT_EQ(profiles[2]["proxy_id"], proxies[2]["id"]);
        EXPECT_EQ(profiles[2]["proxy_type"], "HTTP");
    }
    // The inode number tells a replaced file from an untouched one even when the bytes are equal,
    // so a needless save shows up where comparing contents would miss it.
    struct stat before {};
    ASSERT_EQ(::stat(file("profiles.json").c_str(), &before), 0);
    const std::string proxies_before = test::read_file(file("proxies.json"));
    {
        // The window is opened and destroyed at once, so neither step may save.
        auto window = open_window();
    }
    struct stat after {};
    ASSERT_EQ(::stat(file("profiles.json").c_str(), &after), 0);
    // Nothing left to change: the file was not replaced again.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(test::read_file(file("proxies.json")), proxies_before);
}

TEST_F(MainWindowTest, FolderFilterAndSearchChooseTheRows) {
    write_list("folders.json", Json::array({{{"id", "f1"}, {"name", "Работа"}}, {{"id", "f2"}, {"name", "Дом"}}}));
    write_list("profiles.json", Json::array({
                                    profile("p1", "Альфа Один", "f1"),
                                    profile("p2", "beta", ""),
                                    profile("p3", "АЛЬФА два", "f2"),
                                    profile("p4", "Orphan", "deleted-folder"),
                                    profile("p5", "gamma", "f1"),
                                }));
    auto window = open_window();

    std::vector<std::string> folder_texts;
    for (int row = 0; row < folder_list(*window)->count(); ++row) {
        folder_texts.push_back(folder_list(*window)->item(row)->text().toStdString());
    }
    // The two fixed entries come first and carry no count. The folders follow in file order with
    // theirs: p1 and p5 make 2 for f1, p3 makes 1 for f2, and p4 is counted in neither.
    EXPECT_EQ(folder_texts, (std::vector<std::string>{"🧩  Все профили", "📥  Без папки", "📁  Работа   2",
                                                      "📁  Дом   1"}));
    EXPECT_EQ(folder_list(*window)->currentRow(), 0);
    EXPECT_EQ(column(profile_table(*window), 1),
              (std::vector<std::string>{"Альфа Один", "beta", "АЛЬФА два", "Orphan", "gamma"}));
    // p4 names a folder that does not exist, so its cell reads the same as that of p2, which has
    // none.
    EXPECT_EQ(column(profile_table(*window), 2), (std::vector<std::string>{"Работа", "Без папки", "Дом", "Без папки", "Работа"}));

    choose_folder(*window, "📁  Работа");
    EXPECT_EQ(column(profile_table(*window), 1), (std::vector<std::string>{"Альфа Один", "gamma"}));
    choose_folder(*window, "📥  Без папки");
    // Only an empty folder_id passes this filter. p4 still holds "deleted-folder", so it is left
    // out here although its folder cell reads "Без папки".
    EXPECT_EQ(column(profile_table(*window), 1), (std::vector<std::string>{"beta"}));

    choose_folder(*window, "🧩  Все профили");
    // The spaces around the text are ignored and case does not matter for Cyrillic either: "
    // альфА " finds both "Альфа Один" and "АЛЬФА два".
    search_edit(*window)->setText("  альфА ");
    EXPECT_EQ(column(profile_table(*window), 1), (std::vector<std::string>{"Альфа Один", "АЛЬФА два"}));
    // The search text stays in force while the folder changes: p1 matches it too but lies in f1,
    // so p3 alone remains.
    choose_folder(*window, "📁  Дом");
    EXPECT_EQ(column(profile_table(*window), 1), (std::vector<std::string>{"АЛЬФА два"}));

    // A refresh keeps the chosen folder current.
    window->refresh_all();
    EXPECT_EQ(folder_list(*window)->currentItem()->text().toStdString(), "📁  Дом   1");
    // The window keeps the folder's id, not its row or its text with the count.
    EXPECT_EQ(window->current_folder(), "f2");

    std::vector<std::string> move_entries;
    for (int i = 0; i < move_combo(*window)->count(); ++i) {
        move_entries.push_back(move_combo(*window)->itemText(i).toStdString());
    }
    // The list of places to move to has no entry for all profiles, and it uses bare names without
    // icon or count.
    EXPECT_EQ(move_entries, (std::vector<std::string>{"Без папки", "Работа", "Дом"}));
}

TEST_F(MainWindowTest, SelectAllWithSearchTicksOnlyVisibleRowsAndBadgeCountsEverything) {
    write_list("profiles.json", Json::array({
                                    profile("p1", "Shop one", "", false),
                                    profile("p2", "Mail", "", true),
                                    profile("p3", "shop two", "", false),
                                    profile("p4", "Other", "", false),
                                }));
    auto window = open_window();
    // p4 is open but does not match the search below, so the badge can show that it also counts
    // hidden rows.
    window->adopt_session("p4", std::make_unique<FakeSession>(std::make_shared<FakeBrowser>()));
    search_edit(*window)->setText("SHOP");
    // Only p1 and p3 are visible now, yet the badge still counts all 4 profiles, the open p4 and
    // the ticked p2.
    EXPECT_EQ(stats_badge(*window)->text().toStdString(), "Профилей: 4  •  Открыто: 1  •  Выбрано: 1");

    select_all(*window)->setChecked(true);

    // No events are processed in between: the tick has to be on disk by the time setChecked
    // returns.
    const Json saved = read_list("profiles.json");
    std::vector<bool> ticks;
    for (const Json& record : saved) {
        ticks.push_back(record["selected"].get<bool>());
    }
    // p1 and p3 are ticked as visible rows, p2 keeps the tick it had while hidden, and p4 stays
    // unticked.
    EXPECT_EQ(ticks, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(stats_badge(*window)->text().toStdString(), "Профилей: 4  •  Открыто: 1  •  Выбрано: 3");
    // The box stays ticked although the hidden p4 is not selected.
    EXPECT_TRUE(select_all(*window)->isChecked());
    EXPECT_EQ(window->book().selected_ids(), (std::vector<std::string>{"p1", "p2", "p3"}));

    // Unticking one row saves it and rewrites the badge.
    auto* box = profile_table(*window)->cellWidget(0, 0)->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    box->setChecked(false);
    // Row 0 of the filtered table and entry 0 of the file are both p1; further down the two
    // numberings part, as row 1 is p3.
    EXPECT_FALSE(read_list("profiles.json")[0]["selected"].get<bool>());
    EXPECT_EQ(stats_badge(*window)->text().toStdString(), "Профилей: 4  •  Открыто: 1  •  Выбрано: 2");
}

TEST_F(MainWindowTest, RowsShowProxyStatusAndButtonsForRunningAndStoppedProfiles) {
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Main"},
                                             {"proxy_type", "SOCKS5"},
                                             {"config", {{"server", "socks5://10.1.1.1:1080"}, {"username", "u"}, {"password", "p"}}},
                                             {"last_external_ip", "203.0.113.5"},
                                             {"last_latency_ms", 0}}}));
    // The three profiles differ in what the row depends on: p1 has a proxy and a session, p2 a
    // proxy only, and p3 neither.
    Json running = profile("p1", "Running", "");
    running["proxy_id"] = "x1";
    Json stopped_with_proxy = profile("p2", "Stopped", "");
    stopped_with_proxy["proxy_id"] = "x1";
    stopped_with_proxy["last_external_ip"] = "198.51.100.7";
    Json direct = profile("p3", "Direct", "");
    // Without a name the row shows the placeholder "Без названия".
    direct.erase("name");
    write_list("profiles.json", Json::array({running, stopped_with_proxy, direct}));

    auto window = open_window();
    auto browser = std::make_shared<FakeBrowser>();
    window->adopt_session("p1", std::make_unique<FakeSession>(browser));
    window->refresh_profiles_table();

    EXPECT_EQ(column(profile_table(*window), 1), (std::vector<std::string>{"Running", "Stopped", "Без названия"}));
    EXPECT_EQ(column(profile_table(*window), 3),
              (std::vector<std::string>{"socks5://10.1.1.1:1080  •  auth", "socks5://10.1.1.1:1080  •  auth", "Без прокси"}));
    EXPECT_EQ(column(profile_table(*window), 4),
              (std::vector<std::string>{"🟢 Открыт\n203.0.113.5", "⚫ Закрыт\n198.51.100.7", "⚫ Закрыт"}));
    EXPECT_FALSE(profile_table(*window)->item(0, 1)->icon().isNull());

    struct Expected {
        std::string text, object_name, tooltip;
        bool enabled;
    };
    // Looks the buttons up anew on each call, because a redraw may replace the cell's widget and
    // leave older pointers dangling. findChildren returns them in the order they were added, which
    // gives each button a fixed index.
    const auto buttons_of = [&](int row) {
        std::vector<Expected> result;
        for (auto* each : profile_table(*window)->cellWidget(row, 5)->findChildren<QPushButton*>()) {
            result.push_back({each->text().toStdString(), each->objectName().toStdString(),
                              each->toolTip().toStdString(), each->isEnabled()});
        }
        return result;
    };
    // The size check must be an ASSERT: it leaves the lambda before the loop could read past the
    // end of a shorter list. The button's text is added to later failures to tell which one
    // differed.
    const auto check = [](const std::vector<Expected>& got, const std::vector<Expected>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, want[i].text);
            EXPECT_EQ(got[i].object_name, want[i].object_name) << want[i].text;
            EXPECT_EQ(got[i].tooltip, want[i].tooltip) << want[i].text;
            EXPECT_EQ(got[i].enabled, want[i].enabled) << want[i].text;
        }
    };
    // Disabled buttons say why in their tooltip.
    check(buttons_of(0), {{"⏹", "dangerButton", "Остановить", true},
                          {"✓", "successButton", "Остановите профиль, чтобы проверить прокси", false},
                          {"↗", "iconButton", "Перейти в окно", true},
                          {"↻", "iconButton", "Перезапустить", true},
                          {"✏", "iconButton", "Изменить", false},
                          {"🗑", "iconButton", "Остановите профиль, чтобы удалить его", false}});
    // Without a session the first button turns from stop to start, going to the window and
    // restarting are off, and checking the proxy, editing and deleting become possible.
    check(buttons_of(1), {{"▶", "primaryButton", "Запустить", true},
                          {"✓", "successButton", "Проверить прокси", true},
                          {"↗", "iconButton", "Перейти в окно", false},
                          {"↻", "iconButton", "Перезапустить", false},
                          {"✏", "iconButton", "Изменить", true},
                          {"🗑", "iconButton", "Удалить", true}});
    EXPECT_FALSE(buttons_of(2)[1].enabled);  // no proxy to test

    // The browser ends: the next poll drops the session and the row turns closed.
    browser->exit_status = 0;
    // Polls directly instead of waiting for the window's timer, so the result is there on the next
    // line.
    window->refresh_runtime_state();
    EXPECT_EQ(window->session_count(), 0U);
    // The last known address stays in the row after the browser has ended; only the state in front
    // of it changes.
    EXPECT_EQ(column(profile_table(*window), 4)[0], "⚫ Закрыт\n203.0.113.5");
    EXPECT_EQ(buttons_of(0)[0].text, "▶");

    // The proxies page shows the record, with "—" for a latency never measured.
    ASSERT_EQ(proxy_table(*window)->rowCount(), 1);
    EXPECT_EQ(column(proxy_table(*window), 1)[0], "socks5://10.1.1.1:1080  •  auth");
    EXPECT_EQ(column(proxy_table(*window), 3)[0], "203.0.113.5");
    EXPECT_EQ(column(proxy_table(*window), 4)[0], "—");
}

// A stored password that cannot be opened here is named on both pages, and the window's saves
// write it back as it was stored.
TEST_F(MainWindowTest, ProxyWhosePasswordCannotBeOpenedShowsAsUnavailableAndIsKept) {
    // "!" is outside the base64 alphabet, so this value cannot be decoded.
    const std::string stored = "dp1:not-base64!";
    write_list("proxies.json", Json::array({{{"id", "x1"},
                                             {"name", "Main"},
                                             {"proxy_type", "SOCKS5"},
                                             {"config", {{"server", "socks5://10.1.1.1:1080"}, {"username", "u"}, {"password", stored}}},
                                             {"last_external_ip", ""},
                                             {"last_latency_ms", 0}}}));
    Json linked = profile("p1", "Linked", "");
    linked["proxy_id"] = "x1";
    write_list("profiles.json", Json::array({linked}));

    auto window = open_window();
    const std::string shown = "socks5://10.1.1.1:1080  •  auth  •  пароль недоступен";
    EXPECT_EQ(column(profile_table(*window), 3), (std::vector<std::string>{shown}));
    EXPECT_EQ(column(proxy_table(*window), 1), (std::vector<std::string>{shown}));

    // Ticking the row is an ordinary change that makes the window save. Afterwards the password
    // must be the same text as before, neither emptied nor protected a second time.
    profile_table(*window)->cellWidget(0, 0)->findChild<QCheckBox*>()->setChecked(true);
    EXPECT_TRUE(read_list("profiles.json")[0]["selected"].get<bool>());
    EXPECT_EQ(read_list("proxies.json")[0]["config"]["password"], stored);
}

TEST_F(MainWindowTest, RowsScrolledIntoViewGetTheirTickBoxAndButtons) {
    Json list = Json::array();
    for (int i = 0; i < 120; ++i) {
        // Only the last profile is ticked, so a box made late for row 119 must take its state from
        // the record and not from a default.
        list.push_back(profile("p" + std::to_string(i), "Profile " + std::to_string(i), "", i == 119));
    }
    write_list("profiles.json", list);
    auto window = open_window();
    // Which rows are in view depends on the shown window's layout, so the table has to be visible
    // before the cells are checked.
    window->show();
    ASSERT_EQ(profile_table(*window)->rowCount(), 120);
    EXPECT_NE(profile_table(*window)->cellWidget(0, 5), nullptr);
    // Cell widgets are made only for rows in view: row 0 has its buttons, row 119 none yet. Code
    // that reads a cell widget must allow for null.
    EXPECT_EQ(profile_table(*window)->cellWidget(119, 5), nullptr);

    profile_table(*window)->scrollToBottom();
    // Checked straight after the scroll, without running the event loop, so the widgets have to be
    // made during the scroll itself.
    ASSERT_NE(profile_table(*window)->cellWidget(119, 5), nullptr);
    auto* box = profile_table(*window)->cellWidget(119, 0)->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isChecked());
    const auto buttons = profile_table(*window)->cellWidget(119, 5)->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 6);
    EXPECT_EQ(buttons[0]->text(), "▶");
    // The button carries its profile's id, which proves that the late row was filled from its own
    // record.
    EXPECT_EQ(buttons[0]->property("profile_id").toString(), "p119");
}

TEST_F(MainWindowTest, SectionsSwitchPagesAndTheSidebarShowsTheAccount) {
    auto window = open_window();
    EXPECT_TRUE(window->windowTitle().startsWith("Tovane Browser "));
    EXPECT_EQ(account_label(*window)->text(), "tester");
    EXPECT_EQ(stack(*window)->currentWidget(), profiles_page(*window));
    window->set_section("proxies");
    EXPECT_EQ(stack(*window)->currentWidget(), proxies_page(*window));
    window->set_section("settings");
    EXPECT_EQ(stack(*window)->currentWidget(), settings_page(*window));
    // An unknown section name leads to the profiles page. The settings page was current before, so
    // this is a real switch and not just staying put.
    window->set_section("anything");
    EXPECT_EQ(stack(*window)->currentWidget(), profiles_page(*window));

    window->warn("Осторожно");
    // The scripted prompter records the message instead of opening a dialog, which would wait for
    // a user.
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Tovane Browser");
    EXPECT_EQ(prompter_.shown[0].icon, Prompter::Icon::Warning);
}

}  // namespace
}  // namespace bexlor::app
