// The proxies page and its dialog, checking against the real agent and real upstream proxies.
#include <functional>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "app/proxy_dialog.h"
#include "profiles/profile_dialog.h"
#include "launch_fixture.h"
#include "platform/socket.h"
#include "fake_session.h"
#include "profiles/proxy_type_selector.h"
#include "proxy_peers.h"
#include "silent_upstream.h"
#include "window_fixture.h"
#include "window_parts.h"

namespace bexlor::test {
namespace {

namespace fs = std::filesystem;
using app::ProxyDialog;

// Plain copies of what the dialog shows at one moment. Tests that work inside a dialog handler
// keep these and assert on them after the dialog has closed.
struct Status {
    std::string text;
    std::string object_name;
    bool save_enabled;
};

// The label's object name carries the state apart from its wording: checkPending, checkSuccess or
// checkError. Tests compare both, so a reworded message and a wrong state fail separately.
Status status_of(const ProxyDialog& dialog) {
    return {dialog.status_label()->text().toStdString(), dialog.status_label()->objectName().toStdString(),
            dialog.save_button()->isEnabled()};
}

// The check runs on a worker; the status tells its result once it is back.
void wait_for_check(const ProxyDialog& dialog) {
    // qWaitFor keeps the event loop running, which lets the worker's result reach the dialog. A
    // failed ASSERT here leaves only this helper, so the caller carries on with whatever the
    // dialog shows then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.checking(); }, 60000)) << "the check did not end";
}

// Starts the check directly instead of through the button, and returns once the status shows the
// outcome, so callers can read it on the next line.
void check_now(ProxyDialog& dialog) {
    dialog.check();
    wait_for_check(dialog);
}

// The last address and latency start as empty and zero, so a value found there later was put there
// by a check.
Json proxy_record(const std::string& id, const std::string& name, const Json& config, const std::string& type) {
    return Json{{"id", id}, {"name", name}, {"proxy_type", type}, {"config", config}, {"last_external_ip", ""},
                {"last_latency_ms", 0}};
}

class ProxyActionsTest : public WindowFixture {
protected:
    void SetUp() override {
        // The peers write their files under the fixture's folder. As a member of the derived
        // class, peers_ is destroyed before the base's temp_.
        peers_ = std::make_unique<ProxyPeers>(temp_.path());
        // Skipping in SetUp keeps the test body from running, so the tests can use the ports of
        // peers_ without looking at missing themselves.
        if (peers_->missing) GTEST_SKIP() << "microsocks or tinyproxy is not installed";
    }

    // The split form of the line from socks_line(): server keeps scheme, host and port, while the
    // credentials have keys of their own. It serves both as stored input and as the expected
    // result of parsing that line.
    Json socks_config() const {
        return Json{{"server", "socks5://127.0.0.1:" + std::to_string(peers_->socks_port)},
                    {"username", PEER_USER},
                    {"password", PEER_PASSWORD}};
    }

    std::unique_ptr<ProxyPeers> peers_;
    profiles::ProfileStore store_{temp_.path(), storage_account_};
};

TEST_F(ProxyActionsTest, DialogStartsUnverifiedWithTheRecordsValues) {
    // Without a record the dialog adds a proxy; with one it edits, as the heading shows further
    // down.
    ProxyDialog fresh(nullptr, store_, std::nullopt);
    EXPECT_EQ(fresh.windowTitle(), "Прокси");
    EXPECT_EQ(fresh.findChild<QLabel*>("dialogTitle")->text(), "Добавить прокси");
    EXPECT_EQ(fresh.type_selector()->current_type(), "HTTP");
    EXPECT_EQ(fresh.line_edit()->text(), "");
    EXPECT_EQ(fresh.line_edit()->placeholderText(), "http://login:password@IP:PORT") << "the example follows the type";
    EXPECT_EQ(fresh.name_edit()->placeholderText(), "Например: RU Москва 01");
    const Status initial = status_of(fresh);
    // This wording belongs to an untouched dialog. After an edit the text asks for a new check
    // instead, though the object name is checkPending in both cases.
    EXPECT_EQ(initial.text, "Прокси будет проверен перед сохранением");
    EXPECT_EQ(initial.object_name, "checkPending");
    EXPECT_FALSE(initial.save_enabled);

    struct Case {
        Json record;
        std::string type;
    };
    const Json socks_server = {{"server", "socks5://10.0.0.1:1080"}, {"username", "u"}, {"password", "p"}};
    const std::vector<Case> cases = {
        {proxy_record("x", "Stored", socks_server, "socks5"), "SOCKS5"},
        {proxy_record("x", "Wrong kind", socks_server, "DIRECT"), "SOCKS5"},
        {proxy_record("x", "Stored type wins", socks_server, "HTTP"), "HTTP"},
        {Json{{"id", "x"}, {"name", "No type"}, {"config", {{"server", "http://10.0.0.2:3128"}}}}, "HTTP"},
    };
    for (const Case& each : cases) {
        ProxyDialog edit(nullptr, store_, each.record);
        EXPECT_EQ(edit.findChild<QLabel*>("dialogTitle")->text(), "Изменить прокси");
        EXPECT_EQ(edit.name_edit()->text().toStdString(), each.record["name"]);
        EXPECT_EQ(edit.type_selector()->current_type().toStdString(), each.type) << each.record["name"];
        // A stored proxy gets no credit for earlier checks: it opens as unverified as a new one.
        EXPECT_FALSE(edit.save_button()->isEnabled());
    }
    ProxyDialog edit(nullptr, store_, cases[0].record);
    EXPECT_EQ(edit.line_edit()->text(), "socks5://u:p@10.0.0.1:1080");
}

TEST_F(ProxyActionsTest, SaveIsAllowedOnlyWhileTheLastCheckOfTheCurrentLineAndTypeSucceeded) {
    ProxyDialog dialog(nullptr, store_, std::nullopt);
    dialog.type_selector()->set_current_type("SOCKS5");
    dialog.line_edit()->setText(QString::fromStdString(peers_->socks_line()));

    check_now(dialog);
    Status now = status_of(dialog);
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix. The latency after it varies from run to run and is left out.
    EXPECT_EQ(now.text.rfind(std::string("✅ Работает · IP ") + ECHOED_IP + " · ", 0), 0U) << now.text;
    // The length is in UTF-8 bytes: one for the space and two for each of the two Cyrillic
    // letters, which makes 5.
    EXPECT_EQ(now.text.substr(now.text.size() - 5), " мс") << now.text;
    EXPECT_EQ(now.object_name, "checkSuccess");
    EXPECT_FALSE(now.save_enabled) << "no name yet";
    // A name alone, with blanks around it, is enough to enable saving. Changing the name does not
    // undo the check, unlike changing the line or the type.
    dialog.name_edit()->setText("  Main  ");
    EXPECT_TRUE(dialog.save_button()->isEnabled());

    // One character more: the check is forgotten.
    dialog.line_edit()->setText(dialog.line_edit()->text() + "0");
    now = status_of(dialog);
    EXPECT_EQ(now.text, "Прокси нужно проверить перед сохранением");
    EXPECT_EQ(now.object_name, "checkPending");
    EXPECT_FALSE(now.save_enabled);
    // Putting the old text back does not bring the old result back: the edit itself dropped it, so
    // only a new check enables saving.
    dialog.line_edit()->setText(QString::fromStdString(peers_->socks_line()));
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    check_now(dialog);
    EXPECT_TRUE(dialog.save_button()->isEnabled());

    // The type counts like the line.
    dialog.type_selector()->set_current_type("HTTP");
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    // Switching to HTTP and back leaves line and type exactly as they were checked, yet the result
    // stays dropped.
    dialog.type_selector()->set_current_type("SOCKS5");
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    check_now(dialog);
    EXPECT_TRUE(dialog.save_button()->isEnabled());

    // A name made of blanks counts as none. The check survives this, since a real name enables
    // saving again below without another one.
    dialog.name_edit()->setText("   ");
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    dialog.name_edit()->setText("Main");
    EXPECT_TRUE(dialog.save_button()->isEnabled());
    const Json result = dialog.result_data();
    EXPECT_EQ(result["name"], "Main");
    EXPECT_EQ(result["proxy_type"], "SOCKS5");
    // The password is still plain in the dialog's result; its protected form appears only in the
    // stored list.
    EXPECT_EQ(result["config"], socks_config());
    EXPECT_EQ(result["last_external_ip"], ECHOED_IP);

    // The same line fails once the upstream is gone.
    peers_->stop_socks();
    check_now(dialog);
    now = status_of(dialog);
    EXPECT_EQ(now.text.rfind("❌ ", 0), 0U) << now.text;
    // The mark must be followed by a reason. Its wording is pinned for known failures in
    // FailedChecksSayWhatWentWrongInOneSentence.
    EXPECT_GT(now.text.size(), std::string("❌ ").size());
    EXPECT_EQ(now.object_name, "checkError");
    EXPECT_FALSE(now.save_enabled);
    EXPECT_FALSE(dialog.verified());

    // Each check used a directory name of its own, and left no directory or agent log behind.
    EXPECT_TRUE(fs::is_empty(account_dir() / "profiles"));
    // These folders may never have been created, and fs::is_empty throws on a missing path, hence
    // the exists test first. The account's profiles folder above is expected to exist.
    for (const fs::path& agent_dirs : {temp_.path() / "logs" / "profiles", temp_.path() / "temp" / "proxy-agent"}) {
        EXPECT_TRUE(!fs::exists(agent_dirs) || fs::is_empty(agent_dirs)) << agent_dirs;
    }
}

TEST_F(ProxyActionsTest, UnreadableOrEmptyLineShowsTheMessageAndKeepsTheDialogOpen) {
    auto window = open_window();
    std::vector<Status> shown;
    bool still_open = false;
    // The handler is set before the click that opens the dialog, because that click returns only
    // after the dialog has closed. What it sees is therefore collected in locals and asserted
    // afterwards.
    on_next_dialog<ProxyDialog>([&](ProxyDialog& dialog) {
        dialog.name_edit()->setText("Broken");
        dialog.check_button()->click();
        wait_for_check(dialog);
        shown.push_back(status_of(dialog));
        // An address without a port cannot be used as a proxy. The exact message is left open
        // here, only that some text follows the mark.
        dialog.line_edit()->setText("127.0.0.1");
        dialog.check_button()->click();
        wait_for_check(dialog);
        shown.push_back(status_of(dialog));
        dialog.save_button()->click();  // disabled: nothing happens
        // Read before reject() closes the dialog; afterwards it would be false in any case.
        still_open = dialog.isVisible();
        dialog.reject();
    });
    add_proxy_button(*window)->click();

    ASSERT_EQ(shown.size(), 2U);
    EXPECT_EQ(shown[0].text, "❌ Введите прокси.");
    EXPECT_EQ(shown[0].object_name, "checkError");
    EXPECT_EQ(shown[1].text.rfind("❌ ", 0), 0U);
    EXPECT_GT(shown[1].text.size(), std::string("❌ ").size());
    EXPECT_FALSE(shown[1].save_enabled);
    EXPECT_TRUE(still_open);
    // Neither the window's own list nor the one on disk may have gained an entry.
    EXPECT_TRUE(window->book().proxies().empty());
    EXPECT_EQ(read_list("proxies.json"), Json::array());
}

TEST_F(ProxyActionsTest, ALineNamingItsSchemeChoosesTheTypeAndIsAddedWithIt) {
    auto window = open_window();
    const std::string line = std::string("socks5://") + PEER_USER + ":" + PEER_PASSWORD +
                             "@127.0.0.1:" + std::to_string(peers_->socks_port);
    on_next_dialog<ProxyDialog>([&](ProxyDialog& dialog) {
        dialog.name_edit()->setText("Из строки");
        // HTTP is chosen before the line goes in, so the switch to SOCKS5 can only come from the
        // line's scheme. A type chosen after the line is kept instead, which the failure cases
        // rely on.
        dialog.type_selector()->set_current_type("HTTP");
        dialog.line_edit()->setText(QString::fromStdString(line));
        EXPECT_EQ(dialog.type_selector()->current_type(), "SOCKS5");
        EXPECT_FALSE(dialog.type_note()->isHidden());
        EXPECT_EQ(dialog.type_note()->text(), "Тип SOCKS5 выбран по строке прокси.");
        EXPECT_EQ(dialog.line_edit()->placeholderText(), "socks5://login:password@IP:PORT");
        dialog.check_button()->click();
        wait_for_check(dialog);
        dialog.save_button()->click();
        // A successful save closes the dialog. If it is still open, it has to be rejected here, or
        // the click that opened it would not return and the test would hang instead of failing.
        if (dialog.isVisible()) {
            ADD_FAILURE() << "not saved: " << status_of(dialog).text;
            dialog.reject();
        }
    });
    add_proxy_button(*window)->click();

    const Json saved = read_list("proxies.json");
    ASSERT_EQ(saved.size(), 1U);
    // The test gives no id: saving makes one of 32 characters.
    EXPECT_EQ(saved[0]["id"].get<std::string>().size(), 32U);
    EXPECT_EQ(saved[0]["proxy_type"], "SOCKS5");
    // The credentials have been taken out of the server value and are stored under their own keys.
    EXPECT_EQ(saved[0]["config"]["server"], "socks5://127.0.0.1:" + std::to_string(peers_->socks_port));
    EXPECT_EQ(saved[0]["config"]["username"], PEER_USER);
    EXPECT_NE(saved[0]["config"]["password"], PEER_PASSWORD) << "stored protected";
    EXPECT_EQ(saved[0]["last_external_ip"], ECHOED_IP);
    EXPECT_TRUE(saved[0]["updated_at"].is_number_integer());
    EXPECT_EQ(column(proxy_table(*window), 2), (std::vector<std::string>{"SOCKS5"}));
}

// Every way an upstream or a line goes wrong ends in a sentence a person can act on.
TEST_F(ProxyActionsTest, FailedChecksSayWhatWentWrongInOneSentence) {
    // Connections to it complete in the kernel's queue and are never answered.
    platform::Socket hanging = platform::Socket::listen_loopback(8);
    // Nothing listens on a port that was just found free, so a connection to it is refused at
    // once, unlike one to the hanging socket.
    const std::string refused = "127.0.0.1:" + std::to_string(free_loopback_port());
    const std::string socks = "127.0.0.1:" + std::to_string(peers_->socks_port);
    const std::string http = "127.0.0.1:" + std::to_string(peers_->http_port);
    struct Case {
        std::string line;
        const char* type;  // chosen after the line is typed
        std::string status;
    };
    // The first two cases have the right user and a wrong password. In the last two the line's
    // scheme and the chosen type disagree, and the message has to name both and say which type to
    // pick.
    const std::vector<Case> cases = {
        {"socks5://alice:wrong@" + socks, "SOCKS5", "❌ Прокси отклонил логин или пароль."},
        {"http://alice:wrong@" + http, "HTTP", "❌ Прокси отклонил логин или пароль."},
        {"http://" + refused, "HTTP", "❌ Прокси не принимает подключения."},
        {"socks5://" + refused, "SOCKS5", "❌ Прокси не принимает подключения."},
        {"http://127.0.0.1:" + std::to_string(hanging.local_port()), "HTTP", "❌ Прокси не ответил за 2 с."},
        {peers_->socks_line(), "HTTP",
         "❌ Строка прокси начинается с socks5://, а выбран тип HTTP. Выберите SOCKS5."},
        {"http://alice:s3cr3t@" + http, "SOCKS5",
         "❌ Строка прокси начинается с http://, а выбран тип SOCKS5. Выберите HTTP."},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.line + " as " + each.type);
        ProxyDialog dialog(nullptr, store_, std::nullopt);
        launch::ProxyTestOptions options;
        // The hanging case's message quotes this limit: 2 seconds here gives "не ответил за 2 с"
        // there, so the two must be changed together.
        options.ip_timeout = std::chrono::seconds(2);
        options.probe_timeout = std::chrono::seconds(1);  // a line without a scheme tries both types
        dialog.set_test_options(options);
        dialog.name_edit()->setText("Proxy");
        dialog.line_edit()->setText(QString::fromStdString(each.line));
        // Must come after the line is set. Typing a line with a scheme selects that scheme's type,
        // so in the other order the last two cases would no longer disagree.
        dialog.type_selector()->set_current_type(each.type);
        check_now(dialog);
        const Status shown = status_of(dialog);
        EXPECT_EQ(shown.text, each.status);
        EXPECT_EQ(shown.object_name, "checkError");
        EXPECT_FALSE(shown.save_enabled);
    }
}

// A line without a scheme names no type: the check finds it. A line that names the wrong type
// is told so in words, whichever way round.
TEST_F(ProxyActionsTest, TheTypeOfALineIsFoundAndAWrongTypeIsSaid) {
    const std::string credentials = std::string(":") + PEER_USER + ":" + PEER_PASSWORD;
    const std::string socks = "127.0.0.1:" + std::to_string(peers_->socks_port);
    const std::string http = "127.0.0.1:" + std::to_string(peers_->http_port);
    struct Case {
        std::string line;
        std::string status_start;
        std::string type_after;  // the selector's type once the check is back
        std::string note;        // what the line's note says, empty when hidden
    };
    // In the first two cases the check tries the types and moves the selector to the one that
    // answers. In the last two the scheme is wrong for the upstream: the check fails, and the
    // selector stays where the line put it. The last note is empty because a new dialog already
    // starts on HTTP, so the line changed nothing.
    const std::vector<Case> cases = {
        {socks + credentials, "✅ Работает · IP ", "SOCKS5", "Тип определён автоматически: SOCKS5"},
        {http + credentials, "✅ Работает · IP ", "HTTP", "Тип определён автоматически: HTTP"},
        {"socks5://alice:s3cr3t@" + http, "❌ Прокси отвечает как HTTP, а выбран тип SOCKS5. Выберите HTTP.", "SOCKS5",
         "Тип SOCKS5 выбран по строке прокси."},
        {"http://alice:s3cr3t@" + socks, "❌ Прокси отвечает как SOCKS5, а выбран тип HTTP. Выберите SOCKS5.", "HTTP",
         ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.line);
        ProxyDialog dialog(nullptr, store_, std::nullopt);
        launch::ProxyTestOptions options;
        options.ip_timeout = std::chrono::seconds(3);
        options.probe_timeout = std::chrono::seconds(2);
        dialog.set_test_options(options);
        dialog.name_edit()->setText("Proxy");
        dialog.line_edit()->setText(QString::fromStdString(each.line));
        check_now(dialog);
        const Status shown = status_of(dialog);
        EXPECT_EQ(shown.text.rfind(each.status_start, 0), 0U) << shown.text;
        EXPECT_EQ(dialog.type_selector()->current_type().toStdString(), each.type_after);
        // The dialog is never shown here, so isVisible() would be false for all its children.
        // isVisibleTo() asks whether the note would show if the dialog did.
        EXPECT_EQ(dialog.type_note()->isVisibleTo(&dialog) ? dialog.type_note()->text().toStdString() : "", each.note);
        // Reached only by the cases that succeed. Their lines had no scheme, so the one in the
        // saved server has to come from the type that was found.
        if (shown.save_enabled) {
            EXPECT_EQ(dialog.result_data()["config"]["server"].get<std::string>().rfind(
                          each.type_after == "SOCKS5" ? "socks5://" : "http://", 0),
                      0U);
        }
    }
}

TEST_F(ProxyActionsTest, RenamingAStoredProxyNeedsACheckAndKeepsItsId) {
    // Written before the window opens, so the window starts with this record in its table.
    write_list("proxies.json", Json::array({proxy_record("x1", "Old name", socks_config(), "SOCKS5")}));
    auto window = open_window();

    // Cancelled: nothing changes.
    on_next_dialog<ProxyDialog>([](ProxyDialog& dialog) {
        dialog.name_edit()->setText("Not kept");
        dialog.reject();
    });
    window->edit_proxy("x1");
    EXPECT_EQ(read_list("proxies.json")[0]["name"], "Old name");

    bool save_before_check = true;
    on_next_dialog<ProxyDialog>([&](ProxyDialog& dialog) {
        // The stored password is masked until asked for, as in the profile dialog.
        EXPECT_EQ(dialog.line_edit()->echoMode(), QLineEdit::Password);
        EXPECT_NE(dialog.show_password_button(), nullptr);
        // The expectation above does not stop the test, so this guard turns a missing button into
        // a plain failure instead of a crash.
        if (dialog.show_password_button() != nullptr) {
            dialog.show_password_button()->click();
            EXPECT_EQ(dialog.line_edit()->echoMode(), QLineEdit::Normal);
        }
        dialog.name_edit()->setText("New name");
        // Taken after the new name is in but before any check: a rename alone must not enable
        // saving, even for a proxy that is already stored.
        save_before_check = dialog.save_button()->isEnabled();
        check_now(dialog);
        dialog.save_button()->click();
    });
    // Column 5 holds the row's buttons in the order check, edit, delete. This goes through the
    // edit button, while the cancelled edit above called edit_proxy() directly.
    proxy_table(*window)->cellWidget(0, 5)->findChildren<QPushButton*>()[1]->click();

    EXPECT_FALSE(save_before_check);
    const Json saved = read_list("proxies.json");
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0]["id"], "x1");
    EXPECT_EQ(saved[0]["name"], "New name");
    EXPECT_EQ(saved[0]["proxy_type"], "SOCKS5");
    // Compared with the window's list and not with the file, because the file holds the password
    // in protected form.
    EXPECT_EQ(window->book().proxies()[0]["config"], socks_config());
    EXPECT_EQ(saved[0]["last_external_ip"], ECHOED_IP);
}

TEST_F(ProxyActionsTest, CheckingAStoredProxySavesItsResultOrWarns) {
    write_list("proxies.json", Json::array({proxy_record("x1", "Main", socks_config(), "SOCKS5")}));
    auto window = open_window();
    proxy_table(*window)->cellWidget(0, 5)->findChildren<QPushButton*>()[0]->click();
    // Under way: the row's button says so and takes no second click.
    QPushButton* busy = proxy_table(*window)->cellWidget(0, 5)->findChildren<QPushButton*>()[0];
    EXPECT_EQ(busy->text().toStdString(), "⏳ Проверка…");
    EXPECT_FALSE(busy->isEnabled());
    // Until the window is idle, the message may not have been shown and the list may not have been
    // written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->background_idle(); }, 60000));

    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].icon, app::Prompter::Icon::Information);
    const std::string prefix = std::string("Прокси работает\n\nIP: ") + ECHOED_IP + "\nСкорость: ";
    EXPECT_EQ(prompter_.shown[0].text.rfind(prefix, 0), 0U) << prompter_.shown[0].text;
    Json saved = read_list("proxies.json");
    EXPECT_EQ(saved[0]["last_external_ip"], ECHOED_IP);
    // The latency cannot be known beforehand, so the message is compared with the stored number:
    // both must come from the same check.
    EXPECT_EQ(prompter_.shown[0].text, prefix + std::to_string(saved[0]["last_latency_ms"].get<long long>()) + " мс");
    EXPECT_EQ(column(proxy_table(*window), 3), (std::vector<std::string>{ECHOED_IP}));
    // Checks of one proxy share one agent log; the folder that named them is gone.
    EXPECT_TRUE(fs::exists(temp_.path() / "logs" / "profiles" / "_proxy_check_x1" / "proxy-agent.log"));
    EXPECT_FALSE(fs::exists(account_dir() / "profiles" / "_proxy_check_x1"));

    peers_->stop_socks();
    // The file is compared as a whole, so a failed check may not touch the last good address and
    // latency or any other field.
    const std::string before = read_file(file("proxies.json"));
    window->check_stored_proxy("x1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->background_idle(); }, 60000));
    ASSERT_EQ(prompter_.shown.size(), 2U);
    EXPECT_EQ(prompter_.shown[1].icon, app::Prompter::Icon::Warning);
    EXPECT_EQ(prompter_.shown[1].text.rfind("Прокси не работает:\n\n", 0), 0U) << prompter_.shown[1].text;
    EXPECT_EQ(read_file(file("proxies.json")), before);
}

TEST_F(ProxyActionsTest, DeletingAProxyTurnsItsProfilesDirectAndLeavesOthersAlone) {
    const Json config = socks_config();
    // Both proxies have the same config on purpose. Only proxy_id tells their users apart, so a
    // deletion that matched profiles by address would also hit p4.
    write_list("proxies.json", Json::array({proxy_record("x1", "Shared", config, "SOCKS5"),
                                            proxy_record("x2", "Twin", config, "SOCKS5")}));
    Json profiles = Json::array();
    for (const std::string id : {"p1", "p2", "p3", "p4"}) {
        profiles.push_back(Json{{"id", id}, {"name", id}, {"folder_id", ""}, {"selected", false},
                                {"proxy_id", id == "p4" ? "x2" : "x1"}, {"proxy_type", "SOCKS5"}, {"proxy", config}});
    }
    write_list("profiles.json", profiles);
    auto window = open_window();
    // The window takes over the session, so the test keeps this shared state to see later whether
    // the session was terminated.
    const auto session = std::make_shared<FakeBrowser>();
    window->adopt_session("p2", std::make_unique<FakeSession>(session));

    // No answer is queued, which the prompter takes as a refusal: the question is shown, but both
    // proxies are still stored afterwards.
    window->delete_proxy("x1");
    ASSERT_EQ(prompter_.shown.size(), 1U);
    EXPECT_EQ(prompter_.shown[0].title, "Подтвердите удаление");
    EXPECT_EQ(prompter_.shown[0].icon, app::Prompter::Icon::Warning);
    EXPECT_EQ(prompter_.shown[0].text, "Удалить прокси «Shared»?\n\n"
                                       "Прокси используется в 3 профилях. У этих профилей прокси будет отключён.");
    EXPECT_EQ(read_list("proxies.json").size(), 2U);

    // One queued answer accepts the next question, so the same deletion now goes through.
    prompter_.answers = {true};
    proxy_table(*window)->cellWidget(0, 5)->findChildren<QPushButton*>()[2]->click();
    const Json proxies = read_list("proxies.json");
    ASSERT_EQ(proxies.size(), 1U);
    EXPECT_EQ(proxies[0]["id"], "x2");
    const Json saved = read_list("profiles.json");
    // Entries 0 to 2 are p1 to p3, the users of x1. All three fields must change together: no id,
    // a null proxy and the type DIRECT.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(saved[i]["proxy_id"], "") << i;
        EXPECT_TRUE(saved[i]["proxy"].is_null()) << i;
        EXPECT_EQ(saved[i]["proxy_type"], "DIRECT") << i;
    }
    EXPECT_EQ(saved[3]["proxy_id"], "x2");
    EXPECT_EQ(saved[3]["proxy_type"], "SOCKS5");
    EXPECT_FALSE(saved[3]["proxy"].is_null());
    // The deletion changes what is stored for p2 but leaves its running session alone.
    EXPECT_EQ(session->terminated, 0);
    EXPECT_TRUE(window->is_running("p2"));
    // The table shows the server and only the word "auth" for credentials, never the user or
    // password.
    EXPECT_EQ(column(profile_table(*window), 3),
              (std::vector<std::string>{"Без прокси", "Без прокси", "Без прокси",
                                        "socks5://127.0.0.1:" + std::to_string(peers_->socks_port) + "  •  auth"}));

    // One user is counted the same way.
    prompter_.answers = {true};
    window->delete_proxy("x2");
    EXPECT_EQ(prompter_.shown.back().text, "Удалить прокси «Twin»?\n\n"
                                           "Прокси используется в 1 профилях. У этих профилей прокси будет отключён.");
}

// Checks against an upstream that takes connections and never answers, cut short by closing the
// window or the dialog: they end at once and leave no agent, no folder and no file behind.
class CancelledCheckTest : public WindowFixture {
protected:
    // Pass true for log_kept when a stored proxy was checked, because its agent log stays under
    // logs/profiles. Checks made from a dialog must leave that folder empty or absent.
    void expect_nothing_left(bool log_kept) {
        EXPECT_TRUE(processes_mentioning(temp_.path().string()).empty()) << "an agent outlived the check";
        // Other folders may be here; only names starting with _proxy_check_ come from a check.
        for (const auto& entry : fs::directory_iterator(account_dir() / "profiles")) {
            EXPECT_EQ(entry.path().filename().string().rfind("_proxy_check_", 0), std::string::npos) << entry.path();
        }
        const fs::path runtime = temp_.path() / "temp" / "proxy-agent";
        // Iterating a missing folder throws, and the agent may never have made this one. Empty
        // folders may stay behind in it, but no file and no folder named after a check.
        if (fs::exists(runtime)) {
            for (const auto& entry : fs::recursive_directory_iterator(runtime)) {
                EXPECT_TRUE(entry.is_directory()) << "left behind: " << entry.path();
                EXPECT_EQ(entry.path().filename().string().rfind("_proxy_check_", 0), std::string::npos) << entry.path();
            }
        }
        if (!log_kept && fs::exists(temp_.path() / "logs" / "profiles")) {
            EXPECT_TRUE(fs::is_empty(temp_.path() / "logs" / "profiles"));
        }
    }

    // The port belongs to one particular upstream, so the record must be written again for every
    // new SilentUpstream.
    Json hanging_proxy(const SilentUpstream& upstream) const {
        return proxy_record("x1", "Зависший",
                            Json{{"server", "http://127.0.0.1:" + std::to_string(upstream.port())}, {"username", "u"},
                                 {"password", "p"}},
                            "HTTP");
    }
};

TEST_F(CancelledCheckTest, ClosingTheWindowDuringACheckEndsItAtOnce) {
    struct Case {
        const char* what;
        std::function<void(app::MainWindow&)> start;
    };
    const std::vector<Case> cases = {
        {"the profile row's check", [](app::MainWindow& window) { window.test_proxy("p1"); }},
        {"the proxies page's check", [](app::MainWindow& window) { window.check_stored_proxy("x1"); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // A new upstream for each case starts with no accepted connections, so the wait below
        // cannot be satisfied by the previous case.
        SilentUpstream upstream;
        write_list("proxies.json", Json::array({hanging_proxy(upstream)}));
        // The profile points to x1 by id, so both ways of starting a check end at the same silent
        // upstream.
        write_list("profiles.json", Json::array({{{"id", "p1"}, {"name", "Профиль"}, {"folder_id", ""},
                                                  {"selected", false}, {"proxy_id", "x1"}, {"proxy_type", "HTTP"}}}));
        auto window = open_window();
        each.start(*window);
        // The agent is up and the IP check waits on the upstream.
        ASSERT_TRUE(QTest::qWaitFor([&] { return upstream.accepted() > 0; }, 20000));

        QCloseEvent event;
        // sendEvent delivers the event before it returns, so its accepted flag can be read at
        // once. The window refuses this close and finishes shutting down on its own, which
        // shutdown_done() reports.
        QApplication::sendEvent(window.get(), &event);
        EXPECT_FALSE(event.isAccepted()) << "the check is still under way";
        // Far less than the check's own time-outs (twice 20 s): the close cut it short.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->shutdown_done(); }, 8000));
        expect_nothing_left(true);
        EXPECT_TRUE(prompter_.shown.empty()) << "a cancelled check is no failure to report";
    }
}

TEST_F(CancelledCheckTest, ClosingTheProxyDialogDuringItsCheckEndsItAtOnce) {
    SilentUpstream upstream;
    profiles::ProfileStore store(temp_.path(), storage_account_);
    ProxyDialog dialog(nullptr, store, std::nullopt);
    dialog.name_edit()->setText("Зависший");
    dialog.line_edit()->setText(QString("http://u:p@127.0.0.1:%1").arg(upstream.port()));
    dialog.check();
    EXPECT_TRUE(dialog.checking());
    EXPECT_FALSE(dialog.line_edit()->isEnabled()) << "the line cannot change under the check";
    // Waiting for the connection makes sure the check is cancelled in the middle of its work and
    // not before it has begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return upstream.accepted() > 0; }, 20000));

    dialog.reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.checking(); }, 8000));
    // The text is still the one from the start of the check: the cancelled result was not written
    // to the label.
    EXPECT_EQ(dialog.status_label()->text(), "⏳ Проверяем соединение и внешний IP…") << "no result for a closed dialog";
    expect_nothing_left(false);
}

TEST_F(CancelledCheckTest, ClosingTheProfileDialogDuringItsCheckEndsItAtOnce) {
    SilentUpstream upstream;
    auto dialog = std::make_unique<profiles::ProfileDialog>(nullptr, account_dir(), std::nullopt, profiles::RecordList{});
    dialog->name_edit->setText("Зависший");
    // Setting the line is enough: this dialog starts its check by itself, so there is no call to
    // check() here.
    dialog->proxy_edit->setText(QString("http://u:p@127.0.0.1:%1").arg(upstream.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return upstream.accepted() > 0; }, 20000));
    // The dialog will be gone when the result matters, so the worker is watched directly. A
    // QPointer turns null when its object is deleted.
    QPointer<profiles::ProxyCheckThread> worker = dialog->worker();
    ASSERT_FALSE(worker.isNull());

    // Destroys the dialog while its check still waits on the upstream. The wait below passes as
    // soon as the worker object has been deleted too.
    dialog.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 8000)) << "the check went on without its dialog";
    expect_nothing_left(false);
    // Any entry at all is a failure, so the loop body only reports it.
    for (const auto& entry : fs::directory_iterator(account_dir() / "temp")) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

}  // namespace
}  // namespace bexlor::test
