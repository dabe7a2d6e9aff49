#include "profiles/profile_dialog.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "launch_fixture.h"
#include "profiles/proxy_type_selector.h"
#include "profiles/storage.h"
#include "test_support.h"

namespace bexlor::profiles {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> captions(const ProxyTypeSelector& selector) {
    std::vector<std::string> result;
    for (const auto* button : selector.findChildren<QPushButton*>()) {
        EXPECT_EQ(button->objectName(), "proxyTypeButton");
        EXPECT_TRUE(button->isCheckable());
        result.push_back(button->text().toStdString());
    }
    return result;
}

TEST(ProxyTypeSelector, OffersDirectOnlyWhenAskedAndNormalisesWhatItIsGiven) {
    ProxyTypeSelector plain(nullptr, "socks5");
    EXPECT_EQ(captions(plain), (std::vector<std::string>{"HTTP", "SOCKS5"}));
    EXPECT_EQ(plain.current_type(), "SOCKS5");

    QSignalSpy spy(&plain, &ProxyTypeSelector::changed);
    plain.set_current_type("DIRECT");  // not offered here
    EXPECT_EQ(plain.current_type(), "HTTP");
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "HTTP");
    plain.set_current_type("Socks5", false);
    EXPECT_EQ(plain.current_type(), "SOCKS5");
    EXPECT_EQ(spy.count(), 1) << "no signal when not asked for";

    ProxyTypeSelector with_direct(nullptr, "direct", true);
    EXPECT_EQ(captions(with_direct), (std::vector<std::string>{"HTTP", "SOCKS5", "Без прокси"}));
    EXPECT_EQ(with_direct.current_type(), "DIRECT");
    QSignalSpy clicks(&with_direct, &ProxyTypeSelector::changed);
    with_direct.findChildren<QPushButton*>().at(1)->click();
    EXPECT_EQ(with_direct.current_type(), "SOCKS5");
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toString(), "SOCKS5");
}

// Runs the event loop until `done` holds or `limit_ms` passes; the result of `done` at the end.
bool wait_until(const std::function<bool()>& done, int limit_ms = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit_ms) {
        QTest::qWait(5);
    }
    return done();
}

void choose_type(ProfileDialog& dialog, const char* caption) {
    for (auto* button : dialog.type_selector->findChildren<QPushButton*>()) {
        if (button->text() == caption) {
            button->click();
            return;
        }
    }
    FAIL() << "no type button " << caption;
}

// The check folders of the account, and the agent folders of its checks in the data root.
std::vector<fs::path> check_dirs(const fs::path& account_dir) {
    std::vector<fs::path> found;
    const fs::path data_root = account_dir.parent_path().parent_path();
    for (const fs::path& parent : {account_dir / "temp", data_root / "temp" / "proxy-agent", data_root / "logs" / "profiles"}) {
        if (!fs::exists(parent)) continue;
        for (const auto& entry : fs::directory_iterator(parent)) {
            if (entry.path().filename().string().rfind("proxy-check-", 0) == 0) found.push_back(entry.path());
        }
    }
    return found;
}

std::string status(const ProfileDialog& dialog) { return dialog.check_status->text().toStdString(); }

// A data root with an open account; checks against ports where nothing listens.
class ProfileDialogTest : public ::testing::Test {
protected:
    ProfileDialogTest() : data_env_("BEXLOR_DATA_DIR", data_.path().c_str()) {
        ProfileStore(data_.path(), "acc_dialog").ensure_storage();
    }
    fs::path account_dir() const { return account_data_dir(data_.path(), "acc_dialog"); }
    ~ProfileDialogTest() override {
        // A check still running at the end of a test must not outlive its data root.
        for (auto& worker : workers_) {
            if (worker) worker->wait(30000);
        }
        QTest::qWait(1);
    }

    std::string refused_line() const { return "127.0.0.1:" + std::to_string(refused_port_); }
    void track(const ProfileDialog& dialog) {
        if (dialog.worker() != nullptr) workers_.push_back(dialog.worker());
    }

    test::TempDir data_;
    test::ScopedEnv data_env_;
    int refused_port_ = test::free_loopback_port();
    std::vector<QPointer<ProxyCheckThread>> workers_;
};

TEST_F(ProfileDialogTest, NewProfileStartsWithHttpAndSavesOnlyOnceANameAndDirectAreChosen) {
    RecordList folders = {Record{{"id", "f1"}, {"name", "Работа"}}};
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, folders);
    EXPECT_EQ(dialog.windowTitle(), "Профиль браузера");
    EXPECT_EQ(dialog.title_label->text(), "Создать профиль");
    EXPECT_EQ(dialog.save_button->text(), "Создать");
    EXPECT_EQ(dialog.type_selector->current_type(), "HTTP");
    EXPECT_TRUE(dialog.proxy_edit->text().isEmpty());
    EXPECT_TRUE(dialog.proxy_edit->isEnabled());
    EXPECT_EQ(status(dialog), "Введите прокси");
    EXPECT_EQ(dialog.check_status->objectName(), "checkPending");
    EXPECT_FALSE(dialog.save_button->isEnabled());
    EXPECT_FALSE(dialog.debounce_timer->isActive());
    EXPECT_EQ(dialog.folder_combo->count(), 2);
    EXPECT_EQ(dialog.color_combo->count(), 8);
    EXPECT_EQ(dialog.color_combo->currentData().toString(), "#7C3AED");

    const QColor pending = dialog.check_status->palette().color(QPalette::WindowText);
    choose_type(dialog, "Без прокси");
    EXPECT_EQ(status(dialog), "✅ Без прокси — браузер откроется через прямое соединение");
    EXPECT_EQ(dialog.check_status->objectName(), "checkSuccess");
    // The label took the look of its new name without being shown again.
    EXPECT_EQ(dialog.check_status->palette().color(QPalette::WindowText), QColor("#80e8a8"));
    EXPECT_NE(pending, QColor("#80e8a8"));
    EXPECT_FALSE(dialog.proxy_edit->isEnabled());
    EXPECT_TRUE(dialog.formats_hint->isHidden());
    EXPECT_FALSE(dialog.save_button->isEnabled()) << "no name yet";

    dialog.save_button->setEnabled(true);
    dialog.save_button->click();
    EXPECT_EQ(dialog.error_label->text(), "Введите название профиля.");
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    dialog.name_edit->setText("Мой профиль 2");
    EXPECT_TRUE(dialog.save_button->isEnabled());
    EXPECT_EQ(dialog.icon_preview->text(), "МОЙП\nРОФИ");
    dialog.color_combo->setCurrentIndex(1);
    EXPECT_EQ(dialog.icon_preview->styleSheet(),
              "background: #2563EB; color: white; border-radius: 10px;font-size: 15px; font-weight: 900;");
    dialog.folder_combo->setCurrentIndex(1);
    dialog.save_button->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.result_data(), (Record{{"name", "Мой профиль 2"},
                                            {"folder_id", "f1"},
                                            {"window_color", "#2563EB"},
                                            {"window_icon_text", "МОЙПРОФИ"},
                                            {"proxy", nullptr},
                                            {"proxy_type", "DIRECT"},
                                            {"last_external_ip", ""},
                                            {"last_proxy_latency_ms", 0}}));
}

TEST_F(ProfileDialogTest, EditingShowsTheStoredValuesAndAForeignColourAsANinthEntry) {
    const Record direct{{"id", "p1"},        {"name", "Старый"}, {"folder_id", "gone"},
                        {"window_color", "#12ab34"}, {"proxy", nullptr}, {"proxy_type", "HTTP"}};
    ProfileDialog dialog(nullptr, account_dir(), direct, {});
    EXPECT_EQ(dialog.title_label->text(), "Изменить профиль");
    EXPECT_EQ(dialog.save_button->text(), "Сохранить");
    EXPECT_EQ(dialog.type_selector->current_type(), "DIRECT");
    EXPECT_FALSE(dialog.proxy_edit->isEnabled());
    EXPECT_TRUE(dialog.save_button->isEnabled());
    EXPECT_EQ(dialog.folder_combo->currentData().toString(), "") << "an unknown folder falls back to none";
    ASSERT_EQ(dialog.color_combo->count(), 9);
    EXPECT_EQ(dialog.color_combo->currentIndex(), 8);
    EXPECT_EQ(dialog.color_combo->currentText(), "#12AB34");

    // A stored proxy of the other kind than its record says: the record's kind wins. The proxy
    // is down, yet the profile can be renamed: its unchanged proxy is not checked.
    const Record proxied{{"id", "p2"},
                         {"name", "С прокси"},
                         {"proxy_type", "socks5"},
                         {"last_external_ip", "203.0.113.5"},
                         {"last_proxy_latency_ms", 120},
                         {"proxy", {{"server", "http://" + refused_line()}}}};
    ProfileDialog with_proxy(nullptr, account_dir(), proxied, {});
    EXPECT_EQ(with_proxy.type_selector->current_type(), "SOCKS5");
    EXPECT_EQ(with_proxy.proxy_edit->text().toStdString(), "http://" + refused_line());
    EXPECT_EQ(status(with_proxy), "✅ Прокси не изменён — проверка не нужна");
    EXPECT_FALSE(with_proxy.debounce_timer->isActive());
    EXPECT_TRUE(with_proxy.save_button->isEnabled());
    with_proxy.name_edit->setText("Новое имя");
    EXPECT_TRUE(with_proxy.save_button->isEnabled());
    EXPECT_EQ(with_proxy.result_data()["last_external_ip"], "203.0.113.5");
    EXPECT_EQ(with_proxy.result_data()["last_proxy_latency_ms"], 120);

    EXPECT_EQ(with_proxy.worker(), nullptr) << "no check ran";

    // A changed line is checked; back to the profile's own, it needs no check again.
    const Record http{{"id", "p5"}, {"name", "HTTP"}, {"proxy_type", "HTTP"}, {"proxy", {{"server", "http://" + refused_line()}}}};
    ProfileDialog changing(nullptr, account_dir(), http, {});
    const QString own_line = changing.proxy_edit->text();
    changing.proxy_edit->setText(own_line + "0");
    EXPECT_EQ(status(changing), "⏳ Проверка начнётся через мгновение…");
    EXPECT_FALSE(changing.save_button->isEnabled());
    changing.proxy_edit->setText(own_line);
    EXPECT_EQ(status(changing), "✅ Прокси не изменён — проверка не нужна");
    EXPECT_FALSE(changing.debounce_timer->isActive());
    EXPECT_TRUE(changing.save_button->isEnabled());
}

TEST_F(ProfileDialogTest, AStoredPasswordIsMaskedUntilShown) {
    const Record proxied{{"id", "p3"},
                         {"name", "Секрет"},
                         {"proxy_type", "HTTP"},
                         {"proxy", {{"server", "http://" + refused_line()}, {"username", "u"}, {"password", "pw"}}}};
    ProfileDialog editing(nullptr, account_dir(), proxied, {});
    editing.debounce_timer->stop();
    ASSERT_NE(editing.show_password_button, nullptr);
    EXPECT_EQ(editing.show_password_button->text(), "показать");
    EXPECT_EQ(editing.proxy_edit->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(editing.proxy_edit->text().contains("pw")) << "masked, not dropped";
    editing.show_password_button->click();
    EXPECT_EQ(editing.proxy_edit->echoMode(), QLineEdit::Normal);
    editing.show_password_button->click();
    EXPECT_EQ(editing.proxy_edit->echoMode(), QLineEdit::Password);

    // Nothing to hide: a new profile, or a stored proxy without a password.
    ProfileDialog creating(nullptr, account_dir(), std::nullopt, {});
    EXPECT_EQ(creating.show_password_button, nullptr);
    EXPECT_EQ(creating.proxy_edit->echoMode(), QLineEdit::Normal);
    const Record open_proxy{{"id", "p4"}, {"name", "Открытый"}, {"proxy", {{"server", "http://" + refused_line()}}}};
    ProfileDialog without_password(nullptr, account_dir(), open_proxy, {});
    without_password.debounce_timer->stop();
    EXPECT_EQ(without_password.show_password_button, nullptr);
    EXPECT_EQ(without_password.proxy_edit->echoMode(), QLineEdit::Normal);
}

TEST_F(ProfileDialogTest, ASavedProxyChosenInTheListFillsTheLineAndNamesItsRecord) {
    const Record socks_config{{"server", "socks5://" + refused_line()}, {"username", "u"}, {"password", "pw"}};
    const Record http_config{{"server", "http://" + refused_line()}};
    const RecordList proxies = {
        Record{{"id", "x1"}, {"name", "Офис"}, {"proxy_type", "SOCKS5"}, {"config", socks_config}},
        Record{{"id", "x2"}, {"proxy_type", "HTTP"}, {"config", http_config}},
        Record{{"id", "x3"}, {"name", "Копия"}, {"proxy_type", "HTTP"}, {"config", http_config}},
    };
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {}, proxies);
    dialog.name_edit->setText("Профиль");
    ASSERT_FALSE(dialog.stored_proxy_combo->isHidden());
    ASSERT_NE(dialog.show_password_button, nullptr);
    EXPECT_TRUE(dialog.show_password_button->isHidden()) << "nothing masked yet";
    ASSERT_EQ(dialog.stored_proxy_combo->count(), 4);
    EXPECT_EQ(dialog.stored_proxy_combo->itemText(1).toStdString(), "Офис · socks5://" + refused_line());
    EXPECT_EQ(dialog.stored_proxy_combo->itemText(2).toStdString(), "Без названия · http://" + refused_line());

    dialog.stored_proxy_combo->setCurrentIndex(1);
    emit dialog.stored_proxy_combo->activated(1);
    EXPECT_EQ(dialog.type_selector->current_type(), "SOCKS5");
    EXPECT_EQ(dialog.proxy_edit->text().toStdString(), "socks5://u:pw@" + refused_line());
    EXPECT_EQ(dialog.proxy_edit->echoMode(), QLineEdit::Password) << "a stored password stays hidden";
    ASSERT_NE(dialog.show_password_button, nullptr);
    EXPECT_FALSE(dialog.show_password_button->isHidden());
    EXPECT_EQ(status(dialog), "⏳ Проверка начнётся через мгновение…");
    EXPECT_EQ(dialog.result_data()["proxy_id"], "x1");
    EXPECT_EQ(dialog.result_data()["proxy"], socks_config);

    // The third record shares the second one's line; choosing it names it, not the first match.
    dialog.stored_proxy_combo->setCurrentIndex(3);
    emit dialog.stored_proxy_combo->activated(3);
    EXPECT_EQ(dialog.type_selector->current_type(), "HTTP");
    EXPECT_EQ(dialog.result_data()["proxy_id"], "x3");

    // Any change of the line or the type makes it a typed line again.
    dialog.proxy_edit->setText(dialog.proxy_edit->text().replace("127.0.0.1", "127.0.0.2"));
    EXPECT_EQ(dialog.stored_proxy_combo->currentIndex(), 0);
    EXPECT_FALSE(dialog.result_data().contains("proxy_id"));
    emit dialog.stored_proxy_combo->activated(3);
    choose_type(dialog, "SOCKS5");
    EXPECT_FALSE(dialog.result_data().contains("proxy_id"));
    dialog.debounce_timer->stop();

    // Editing a profile linked to the copy keeps the copy, and without saved proxies there is no list.
    const Record linked{{"id", "p5"}, {"name", "Связан"}, {"proxy_id", "x3"}, {"proxy_type", "HTTP"},
                        {"proxy", http_config}};
    ProfileDialog editing(nullptr, account_dir(), linked, {}, proxies);
    editing.debounce_timer->stop();
    EXPECT_EQ(editing.stored_proxy_combo->currentIndex(), 3);
    EXPECT_EQ(editing.result_data()["proxy_id"], "x3");
    ProfileDialog alone(nullptr, account_dir(), std::nullopt, {});
    EXPECT_TRUE(alone.stored_proxy_combo->isHidden());
}

TEST_F(ProfileDialogTest, ALineNamingItsSchemeChoosesTheTypeAndTheExampleFollowsIt) {
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    EXPECT_EQ(dialog.proxy_edit->placeholderText(), "http://login:password@192.0.2.10:8000");
    EXPECT_TRUE(dialog.type_note->isHidden());
    dialog.proxy_edit->setText(QString::fromStdString("socks5://" + refused_line()));
    EXPECT_EQ(dialog.type_selector->current_type(), "SOCKS5");
    EXPECT_FALSE(dialog.type_note->isHidden());
    EXPECT_EQ(dialog.type_note->text(), "Тип SOCKS5 выбран по строке прокси.");
    EXPECT_EQ(dialog.proxy_edit->placeholderText(), "socks5://login:password@192.0.2.10:8000");

    // Chosen by hand against the line: the check says which type to choose and runs nothing.
    choose_type(dialog, "HTTP");
    EXPECT_TRUE(dialog.type_note->isHidden());
    ASSERT_TRUE(wait_until([&] { return status(dialog).rfind("❌", 0) == 0; }, 5000)) << status(dialog);
    EXPECT_EQ(status(dialog), "❌ Строка прокси начинается с socks5://, а выбран тип HTTP. Выберите SOCKS5.");
    EXPECT_EQ(dialog.worker(), nullptr);
}

TEST_F(ProfileDialogTest, ADisabledCreateButtonSaysWhy) {
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    dialog.type_selector->set_current_type("HTTP");
    dialog.debounce_timer->stop();
    EXPECT_FALSE(dialog.save_button->isEnabled());
    EXPECT_EQ(dialog.save_button->toolTip(), "Введите название профиля");
    dialog.name_edit->setText("Работа");
    EXPECT_FALSE(dialog.save_button->isEnabled());
    EXPECT_EQ(dialog.save_button->toolTip(), "Создать можно после успешной проверки прокси");
}

TEST_F(ProfileDialogTest, LinesThatCannotBeReadShowTheirMessageAndNeverStartACheck) {
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    dialog.name_edit->setText("Профиль");
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"proxy.example.com",
         "❌ Поддерживаемые форматы:\nsocks5://login:password@IP:PORT\nhttp://login:password@IP:PORT\n"
         "IP:PORT:LOGIN:PASSWORD\nLOGIN:PASSWORD@IP:PORT"},
        {"10.0.0.1:99999", "❌ Порт прокси должен быть от 1 до 65535."},
        {std::string(10000, ':') + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        dialog.proxy_edit->setText(QString::fromStdString(c.line));
        EXPECT_TRUE(dialog.debounce_timer->isActive());
        dialog.debounce_timer->stop();
        QMetaObject::invokeMethod(dialog.debounce_timer, "timeout", Qt::DirectConnection);
        EXPECT_EQ(dialog.worker(), nullptr);
        EXPECT_EQ(dialog.check_status->objectName(), "checkError");
        EXPECT_EQ(status(dialog).rfind("❌ ", 0), 0U);
        if (!c.expected.empty()) {
            EXPECT_EQ(status(dialog), c.expected);
        }
        EXPECT_FALSE(dialog.save_button->isEnabled());
        dialog.save_button->setEnabled(true);
        dialog.save_button->click();
        EXPECT_EQ(dialog.error_label->text(), "Дождитесь успешной проверки прокси.");
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    dialog.proxy_edit->setText("   ");
    EXPECT_EQ(status(dialog), "Введите прокси");
    EXPECT_FALSE(dialog.debounce_timer->isActive());
}

TEST_F(ProfileDialogTest, TypingStartsOneCheckAfterTheLastKeyAndItsDirectoryGoes) {
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    dialog.name_edit->setText("Профиль");
    const std::string line = refused_line();
    QElapsedTimer since_last_key;
    for (const char character : line) {
        QTest::keyClick(dialog.proxy_edit, character);
        since_last_key.start();
        EXPECT_EQ(status(dialog), "⏳ Проверка начнётся через мгновение…");
        EXPECT_TRUE(dialog.debounce_timer->isActive());
        EXPECT_EQ(dialog.worker(), nullptr);
        QTest::qWait(20);
    }
    ASSERT_TRUE(wait_until([&] { return dialog.worker() != nullptr; }, 5000));
    EXPECT_GE(since_last_key.elapsed(), PROXY_CHECK_DEBOUNCE_MS - 20);
    QPointer<ProxyCheckThread> first = dialog.worker();
    track(dialog);
    EXPECT_EQ(status(dialog), "⏳ Подключаемся и проверяем внешний IP…");
    EXPECT_EQ(dialog.check_status->objectName(), "checkPending");

    dialog.save_button->setEnabled(true);
    dialog.save_button->click();
    EXPECT_EQ(dialog.error_label->text(), "Дождитесь завершения текущей проверки прокси.");

    ASSERT_TRUE(wait_until([&] { return status(dialog).rfind("❌ Прокси не работает: ", 0) == 0; }));
    EXPECT_EQ(dialog.check_status->objectName(), "checkError");
    EXPECT_FALSE(dialog.proxy_verified());
    EXPECT_FALSE(dialog.save_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return first.isNull(); }));
    QTest::qWait(PROXY_CHECK_DEBOUNCE_MS + 100);
    EXPECT_EQ(dialog.worker(), nullptr) << "no second check for an unchanged line";
    EXPECT_TRUE(check_dirs(account_dir()).empty());
}

TEST_F(ProfileDialogTest, SwitchingToDirectDuringACheckWaitsForItAndCancellingLeavesTheThreadRunning) {
    auto dialog = std::make_unique<ProfileDialog>(nullptr, account_dir(), std::nullopt, RecordList{});
    dialog->name_edit->setText("Профиль");
    dialog->proxy_edit->setText(QString::fromStdString(refused_line()));
    ASSERT_TRUE(wait_until([&] { return dialog->worker() != nullptr; }, 5000));
    track(*dialog);
    choose_type(*dialog, "Без прокси");
    EXPECT_EQ(status(*dialog), "⏳ Завершается предыдущая проверка прокси…");
    EXPECT_FALSE(dialog->save_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return dialog->worker() == nullptr; }));
    EXPECT_EQ(status(*dialog), "✅ Без прокси — браузер откроется через прямое соединение");
    EXPECT_TRUE(dialog->save_button->isEnabled());

    // A check still running when the dialog is cancelled and destroyed ends on its own.
    choose_type(*dialog, "SOCKS5");
    EXPECT_EQ(status(*dialog), "⏳ Проверка начнётся через мгновение…");
    ASSERT_TRUE(wait_until([&] { return dialog->worker() != nullptr; }, 5000));
    QPointer<ProxyCheckThread> running = dialog->worker();
    track(*dialog);
    dialog->cancel_button->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    dialog.reset();
    ASSERT_FALSE(running.isNull());
    ASSERT_TRUE(wait_until([&] { return running.isNull(); })) << "the thread deletes itself once done";
    EXPECT_TRUE(check_dirs(account_dir()).empty());
}

// Checks that must pass: a real agent and a real SOCKS5 upstream with a password.
class ProfileDialogUpstreamTest : public test::IpEchoFixture {
protected:
    void SetUp() override {
        test::IpEchoFixture::SetUp();
        if (IsSkipped()) return;
        ProfileStore(data_.path(), "acc_dialog").ensure_storage();
    }
    fs::path account_dir() const { return account_data_dir(data_.path(), "acc_dialog"); }
    void TearDown() override {
        for (auto& worker : workers_) {
            if (worker) worker->wait(30000);
        }
        QTest::qWait(1);
        test::IpEchoFixture::TearDown();
    }
    std::string good_line() const { return "alice:s3cr3t:pass@127.0.0.1:" + std::to_string(socks_port_); }

    std::vector<QPointer<ProxyCheckThread>> workers_;
};

TEST_F(ProfileDialogUpstreamTest, APassedCheckAllowsSavingAndTheResultCarriesTheVerifiedProxy) {
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    dialog.name_edit->setText("  Рабочий  ");
    choose_type(dialog, "SOCKS5");
    dialog.proxy_edit->setText(QString::fromStdString(good_line()));
    ASSERT_TRUE(wait_until([&] { return dialog.worker() != nullptr; }, 5000)) << status(dialog);
    workers_.push_back(dialog.worker());
    ASSERT_TRUE(wait_until([&] { return status(dialog).rfind("✅", 0) == 0; }, 30000)) << status(dialog);
    const std::string ip = "198.51.100.20";
    EXPECT_EQ(status(dialog).rfind("✅ Прокси работает · IP " + ip + " · ", 0), 0U) << status(dialog);
    EXPECT_EQ(dialog.check_status->objectName(), "checkSuccess");
    EXPECT_TRUE(dialog.proxy_verified());
    EXPECT_TRUE(dialog.save_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return dialog.worker() == nullptr; }));
    EXPECT_TRUE(check_dirs(account_dir()).empty());

    dialog.save_button->click();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const Record result = dialog.result_data();
    EXPECT_EQ(result["name"], "Рабочий");
    EXPECT_EQ(result["proxy"], (Record{{"server", "socks5://127.0.0.1:" + std::to_string(socks_port_)},
                                       {"username", "alice"},
                                       {"password", "s3cr3t:pass"}}));
    EXPECT_EQ(result["proxy_type"], "SOCKS5");
    EXPECT_EQ(result["last_external_ip"], ip);
    EXPECT_GT(result["last_proxy_latency_ms"].get<long long>(), 0);
}

TEST_F(ProfileDialogUpstreamTest, AResultForAChangedLineIsDiscardedAndTheNewLineChecked) {
    ProfileDialog dialog(nullptr, account_dir(), std::nullopt, {});
    dialog.name_edit->setText("Профиль");
    choose_type(dialog, "SOCKS5");
    const std::string refused = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    dialog.proxy_edit->setText(QString::fromStdString(refused));
    ASSERT_TRUE(wait_until([&] { return dialog.worker() != nullptr; }, 5000));
    QPointer<ProxyCheckThread> first = dialog.worker();
    workers_.push_back(first);
    // Changed before the first result can be delivered: that result is stale whenever it comes.
    dialog.proxy_edit->setText(QString::fromStdString(good_line()));
    EXPECT_EQ(status(dialog), "⏳ Проверка начнётся через мгновение…");
    ASSERT_TRUE(wait_until([&] { return first.isNull(); }));
    EXPECT_FALSE(dialog.proxy_verified());
    EXPECT_EQ(status(dialog).find("❌"), std::string::npos) << "the stale failure was shown: " << status(dialog);
    ASSERT_TRUE(wait_until([&] { return dialog.worker() != nullptr; }, 5000));
    workers_.push_back(dialog.worker());
    ASSERT_TRUE(wait_until([&] { return status(dialog).rfind("✅", 0) == 0; }, 30000)) << status(dialog);
    EXPECT_TRUE(dialog.save_button->isEnabled());
}

}  // namespace
}  // namespace bexlor::profiles
