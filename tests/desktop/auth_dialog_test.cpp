#include "accounts/auth_dialog.h"

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

#include "../tools/service_process.h"
#include "accounts/remote_api.h"
#include "platform/socket.h"
#include "test_support.h"
#include "wait_until.h"

namespace bexlor::accounts {
namespace {

using namespace std::chrono_literals;

std::string text_of(const QLabel* label) { return label->text().toStdString(); }

/// Records every call, on the dialog's worker thread. `during_call` runs there while the dialog
/// waits for the answer; `hold` keeps the call from answering until it is set.
class StubService : public SignInService {
public:
    Account authenticate(const std::string& login, const std::string& password, std::stop_token) override {
        return answer("authenticate", login, password);
    }
    Account register_account(const std::string& login, const std::string& password, std::stop_token) override {
        return answer("register", login, password);
    }

    std::vector<std::string> calls;
    std::function<void()> during_call;
    std::optional<AuthError> failure;
    std::optional<std::shared_future<void>> hold;

private:
    Account answer(const std::string& kind, const std::string& login, const std::string& password) {
        calls.push_back(kind + " " + login + " " + password);
        if (hold && hold->wait_for(30s) != std::future_status::ready) {
            throw std::runtime_error("never released");
        }
        if (during_call) {
            during_call();
        }
        if (failure) {
            throw *failure;
        }
        return Account{"acc-1", login, 1700000000, "active"};
    }
};

void fill(AuthDialog& dialog, const QString& login, const QString& password, const QString& repeat = {}) {
    dialog.field_edit(LOGIN_FIELD)->setText(login);
    dialog.field_edit(PASSWORD_FIELD)->setText(password);
    dialog.field_edit(PASSWORD_REPEAT_FIELD)->setText(repeat);
}

/// Does `act` (which submits) and runs the event loop until the answer is shown.
bool answered(AuthDialog& dialog, const std::function<void()>& act, std::chrono::milliseconds limit = 10s) {
    QSignalSpy finished(&dialog, &AuthDialog::request_finished);
    act();
    return finished.wait(static_cast<int>(limit.count()));
}

TEST(AuthFieldRules, FirstFailingRuleOfEachField) {
    const std::string long_login(65, 'a');
    const std::string password_129(129, 'p');
    const std::string password_128(128, 'p');
    struct Case {
        std::string login, password, repeat;
        bool registration;
        FieldMessages expected;
    };
    const std::vector<Case> cases = {
        {"  ab  ", "secret", "", false, {{"login", "Логин должен содержать не менее 3 символов."}}},
        {"   ", "secret", "", false, {{"login", "Введите логин."}}},
        {long_login, "secret", "", false, {{"login", "Логин должен содержать не более 64 символов."}}},
        // Code points, not bytes: three Cyrillic letters are six bytes and still three.
        {"абв", "12345", "", false, {}},
        {"ива", "12345", "12345", true, {{"password", "Пароль должен содержать не менее 8 символов."}}},
        {"user", password_129, "", false, {{"password", "Пароль должен содержать не более 128 символов."}}},
        {"user", password_129, password_129, true, {{"password", "Пароль должен содержать не более 128 символов."}}},
        {"user", password_128, password_128, true, {}},
        {"user", "", "", true, {{"password", "Введите пароль."}, {"password_repeat", "Повторите пароль."}}},
        {"user", "", "filled-in", true, {{"password", "Введите пароль."}}},
        {"user", "password1", "password2", true, {{"password_repeat", "Пароли не совпадают."}}},
        // The repeat is not checked when signing in.
        {"user", "pw", "other", false, {}},
        {"", "", "", true, {{"login", "Введите логин."}, {"password", "Введите пароль."},
                            {"password_repeat", "Повторите пароль."}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_auth_fields(c.login, c.password, c.repeat, c.registration), c.expected)
            << "login='" << c.login << "' password size " << c.password.size() << " registration " << c.registration;
    }
}

TEST(AuthFieldRules, SubmissionTrimsTheLoginButNeverThePassword) {
    EXPECT_EQ(prepare_auth_submission("\t user \n", "  pass  "), std::make_pair(std::string("user"), std::string("  pass  ")));
}

TEST(AuthDialogTest, ModesShowTheirTextsAndTheRepeatBlockOnlyWhenRegistering) {
    StubService service;
    AuthDialog dialog(service, nullptr, {.start_with_registration = true, .initial_error = std::nullopt});
    EXPECT_EQ(dialog.title_label()->text(), "Создание аккаунта");
    EXPECT_EQ(dialog.submit_button()->text(), "Создать аккаунт");
    EXPECT_EQ(dialog.mode_button()->text(), "Уже есть аккаунт? Войти");
    EXPECT_FALSE(dialog.field_edit(PASSWORD_REPEAT_FIELD)->isHidden());
    EXPECT_TRUE(dialog.windowTitle().endsWith(" — Авторизация"));
    EXPECT_TRUE(dialog.windowTitle().startsWith("Tovane Browser "));

    fill(dialog, " keeper ", "first-pass", "first-pass");
    dialog.show_field_errors({{"login", "taken"}, {"password", "bad"}});
    dialog.mode_button()->click();

    EXPECT_FALSE(dialog.registration_mode());
    EXPECT_EQ(dialog.title_label()->text(), "Вход в аккаунт");
    EXPECT_EQ(dialog.subtitle_label()->text(), "Войдите, чтобы открыть профили этого аккаунта.");
    EXPECT_EQ(dialog.submit_button()->text(), "Войти");
    EXPECT_EQ(dialog.mode_button()->text(), "Нет аккаунта? Создать");
    EXPECT_TRUE(dialog.field_edit(PASSWORD_REPEAT_FIELD)->isHidden());
    EXPECT_EQ(dialog.field_edit(LOGIN_FIELD)->text(), " keeper ");
    EXPECT_TRUE(dialog.field_edit(PASSWORD_FIELD)->text().isEmpty());
    EXPECT_TRUE(dialog.field_edit(PASSWORD_REPEAT_FIELD)->text().isEmpty());
    for (const char* field : {LOGIN_FIELD, PASSWORD_FIELD, PASSWORD_REPEAT_FIELD}) {
        EXPECT_TRUE(dialog.field_error_label(field)->text().isEmpty()) << field;
        EXPECT_TRUE(dialog.field_edit(field)->styleSheet().isEmpty()) << field;
    }
}

TEST(AuthDialogTest, LocalErrorsNeverReachTheServiceAndMarkTheField) {
    StubService service;
    AuthDialog dialog(service, nullptr, {.start_with_registration = true, .initial_error = std::nullopt});
    dialog.show();
    fill(dialog, "  ab  ", "12345", "12345");
    dialog.submit_button()->click();

    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(text_of(dialog.field_error_label(LOGIN_FIELD)), "Логин должен содержать не менее 3 символов.");
    EXPECT_EQ(text_of(dialog.field_error_label(PASSWORD_FIELD)), "Пароль должен содержать не менее 8 символов.");
    EXPECT_EQ(dialog.field_edit(LOGIN_FIELD)->styleSheet(), "border:1px solid #ff747d;");
    EXPECT_EQ(dialog.focusWidget(), dialog.field_edit(LOGIN_FIELD));
}

TEST(AuthDialogTest, SignInSendsTrimmedLoginAndShortPasswordThenAccepts) {
    StubService service;
    AuthDialog dialog(service);
    fill(dialog, "  alice ", "12345");
    ASSERT_TRUE(answered(dialog, [&] { QTest::keyClick(dialog.field_edit(PASSWORD_FIELD), Qt::Key_Return); }));

    ASSERT_EQ(service.calls, std::vector<std::string>{"authenticate alice 12345"});
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(dialog.account().has_value());
    EXPECT_EQ(dialog.account()->login, "alice");
}

TEST(AuthDialogTest, ServiceFieldErrorsGoUnderTheirFieldsAndFocusTheFirst) {
    StubService service;
    service.failure = AuthError("Проверьте поля.", 422, "VALIDATION_ERROR",
                                {{"password[0]", "weak", "Слишком простой пароль.", {}},
                                 {"account.login", "taken", "Логин занят.", {}},
                                 {"account.login", "taken", "Логин уже занят.", {}},
                                 {"captcha", "missing", "Не показывается.", {}},
                                 {"password", "empty", "", {}}},
                                "req-7");
    AuthDialog dialog(service, nullptr, {.start_with_registration = true, .initial_error = std::nullopt});
    dialog.show();
    fill(dialog, "bob", "long-enough", "long-enough");
    ASSERT_TRUE(answered(dialog, [&] { dialog.submit(); }));

    EXPECT_EQ(service.calls, std::vector<std::string>{"register bob long-enough"});
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(text_of(dialog.field_error_label(LOGIN_FIELD)), "Логин уже занят.");
    EXPECT_EQ(text_of(dialog.field_error_label(PASSWORD_FIELD)), "Слишком простой пароль.");
    EXPECT_TRUE(dialog.field_error_label(PASSWORD_REPEAT_FIELD)->text().isEmpty());
    EXPECT_TRUE(dialog.general_error_label()->text().isEmpty());
    // The password is named first by the service, so it gets the focus.
    EXPECT_EQ(dialog.focusWidget(), dialog.field_edit(PASSWORD_FIELD));
    EXPECT_EQ(dialog.field_edit(LOGIN_FIELD)->text(), "bob");
    EXPECT_EQ(dialog.field_edit(PASSWORD_FIELD)->text(), "long-enough");
    EXPECT_TRUE(dialog.submit_button()->isEnabled());
}

// A failure that is not the service's (the token could not be kept, say) is shown, not thrown.
TEST(AuthDialogTest, AnyOtherFailureOfTheCallIsShownInTheGeneralLine) {
    StubService service;
    service.during_call = [] { throw std::runtime_error("Ключ защиты недоступен."); };
    AuthDialog dialog(service, nullptr, {.start_with_registration = true, .initial_error = std::nullopt});
    fill(dialog, "alice", "long-password-1", "long-password-1");
    ASSERT_TRUE(answered(dialog, [&] { dialog.submit(); }));

    EXPECT_EQ(text_of(dialog.general_error_label()), "Ключ защиты недоступен.");
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.account().has_value());
    EXPECT_TRUE(dialog.submit_button()->isEnabled());
}

TEST(AuthDialogTest, ErrorWithoutFieldsShowsMessageAndRequestCode) {
    StubService service;
    AuthDialog dialog(service, nullptr,
                      {.initial_error = AuthError("Сервер недоступен.", 503, "UNAVAILABLE", {}, "abc-123")});
    EXPECT_EQ(text_of(dialog.general_error_label()), "Сервер недоступен.\nКод запроса: abc-123");

    // Field errors that name no field of the window leave the general line empty.
    AuthDialog unknown_field(service, nullptr,
                             {.start_with_registration = false,
                              .initial_error = AuthError("Проверьте поля.", 422, "VALIDATION_ERROR",
                                                         {{"captcha", "x", "Нет.", {}}})});
    EXPECT_TRUE(unknown_field.general_error_label()->text().isEmpty());
}

TEST(AuthDialogTest, TypingClearsOnlyThatFieldsErrorAndTheGeneralLine) {
    StubService service;
    AuthDialog dialog(service, nullptr, {.start_with_registration = true, .initial_error = std::nullopt});
    dialog.show_field_errors({{"login", "L"}, {"password", "P"}, {"password_repeat", "R"}});
    dialog.general_error_label()->setText("general");

    QTest::keyClicks(dialog.field_edit(PASSWORD_FIELD), "x");

    EXPECT_TRUE(dialog.field_error_label(PASSWORD_FIELD)->text().isEmpty());
    EXPECT_TRUE(dialog.field_edit(PASSWORD_FIELD)->styleSheet().isEmpty());
    EXPECT_TRUE(dialog.general_error_label()->text().isEmpty());
    EXPECT_EQ(text_of(dialog.field_error_label(LOGIN_FIELD)), "L");
    EXPECT_EQ(text_of(dialog.field_error_label(PASSWORD_REPEAT_FIELD)), "R");
    EXPECT_FALSE(dialog.field_edit(LOGIN_FIELD)->styleSheet().isEmpty());
}

TEST(AuthDialogTest, WhileARequestRunsTheWindowIsBusyAndIgnoresEnterAndModeSwitch) {
    StubService service;
    std::promise<void> release;
    service.hold = release.get_future().share();
    service.failure = AuthError("Неверный логин или пароль.", 401, "INVALID_CREDENTIALS");
    AuthDialog dialog(service);
    dialog.show();
    fill(dialog, "carol", "secret");
    dialog.field_edit(PASSWORD_FIELD)->setFocus();

    QSignalSpy finished(&dialog, &AuthDialog::request_finished);
    dialog.submit();
    // The call waits on the worker; this thread goes on with events.
    ASSERT_TRUE(dialog.request_running());
    QTest::keyClick(dialog.field_edit(PASSWORD_FIELD), Qt::Key_Return);
    QTest::keyClick(dialog.field_edit(LOGIN_FIELD), Qt::Key_Enter);
    dialog.mode_button()->click();
    dialog.submit();
    QApplication::processEvents();
    for (const char* field : {LOGIN_FIELD, PASSWORD_FIELD, PASSWORD_REPEAT_FIELD}) {
        EXPECT_FALSE(dialog.field_edit(field)->isEnabled()) << field;
    }
    EXPECT_FALSE(dialog.submit_button()->isEnabled());
    EXPECT_FALSE(dialog.mode_button()->isEnabled());
    EXPECT_EQ(dialog.submit_button()->text(), "Вход…");
    EXPECT_EQ(finished.count(), 0);

    release.set_value();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(service.calls.size(), 1U);
    EXPECT_FALSE(dialog.registration_mode());
    EXPECT_FALSE(dialog.request_running());
    for (const char* field : {LOGIN_FIELD, PASSWORD_FIELD, PASSWORD_REPEAT_FIELD}) {
        EXPECT_TRUE(dialog.field_edit(field)->isEnabled()) << field;
    }
    EXPECT_TRUE(dialog.submit_button()->isEnabled());
    EXPECT_TRUE(dialog.mode_button()->isEnabled());
    EXPECT_EQ(dialog.submit_button()->text(), "Войти");
    EXPECT_EQ(dialog.focusWidget(), dialog.field_edit(PASSWORD_FIELD));
    EXPECT_EQ(text_of(dialog.general_error_label()), "Неверный логин или пароль.");
    EXPECT_TRUE(dialog.isVisible());
}

// The real client against the reference service, its password hashing made slow on purpose.
class AuthDialogServiceTest : public testing::Test {
protected:
    test::TempDir temp_;
    test::ScopedEnv config_env_{"XDG_CONFIG_HOME", temp_ / "config"};

    RemoteAccountStore client(int port, std::chrono::milliseconds timeout = 15s) {
        RemoteAccountOptions options;
        options.timeout = timeout;
        options.token_root = temp_ / "credentials";
        options.legacy_database = temp_ / "accounts.sqlite3";
        return RemoteAccountStore("http://127.0.0.1:" + std::to_string(port), options);
    }
};

TEST_F(AuthDialogServiceTest, TheWindowKeepsHandlingEventsWhileTheServiceWorks) {
    test::ServiceProcess service(temp_ / "service.sqlite3", {"--pbkdf2-iterations", "400000"});
    RemoteAccountStore remote = client(service.port());

    // Ticks of a timer counted while the call is out: a blocked window would count none.
    int ticks_while_running = 0;
    const auto count_ticks = [&](AuthDialog& dialog, QTimer& timer) {
        QObject::connect(&timer, &QTimer::timeout, [&] { ticks_while_running += dialog.request_running() ? 1 : 0; });
        timer.start(5);
    };

    AuthDialog registration(remote, nullptr, {.start_with_registration = true, .initial_error = std::nullopt});
    registration.show();
    QTimer timer;
    count_ticks(registration, timer);
    fill(registration, "slow_user", "long-password-1", "long-password-1");
    ASSERT_TRUE(answered(registration, [&] { registration.submit(); }, 60s));
    EXPECT_GE(ticks_while_running, 2);
    EXPECT_EQ(registration.result(), QDialog::Accepted);
    ASSERT_TRUE(registration.account().has_value());
    EXPECT_EQ(registration.account()->login, "slow_user");
    EXPECT_TRUE(remote.token_pair(registration.account()->id).has_value());

    // A refusal travels back the same way and leaves the window usable.
    ticks_while_running = 0;
    AuthDialog sign_in(remote);
    sign_in.show();
    QTimer second_timer;
    count_ticks(sign_in, second_timer);
    fill(sign_in, "slow_user", "wrong-password");
    ASSERT_TRUE(answered(sign_in, [&] { sign_in.submit(); }, 60s));
    EXPECT_GE(ticks_while_running, 2);
    EXPECT_NE(sign_in.result(), QDialog::Accepted);
    EXPECT_FALSE(sign_in.general_error_label()->text().isEmpty());
    EXPECT_TRUE(sign_in.submit_button()->isEnabled());
}

// A service that takes the request and never answers; it notes when the client hangs up.
class SilentService {
public:
    SilentService() : listener_(platform::Socket::listen_loopback(4)), port_(listener_.local_port()) {
        thread_ = std::thread([this] {
            auto connection = listener_.accept(std::chrono::milliseconds(20000));
            if (!connection) return;
            accepted_ = true;
            connection->set_timeout(std::chrono::milliseconds(20000));
            char buffer[4096];
            try {
                while (connection->receive(buffer, sizeof buffer) > 0) {
                }
                client_hung_up_ = true;
            } catch (const platform::SocketError&) {
                // Timed out: the client never let go.
            }
        });
    }
    ~SilentService() {
        listener_.stop_listening();
        thread_.join();
    }
    int port() const { return port_; }
    bool accepted() const { return accepted_; }
    bool client_hung_up() const { return client_hung_up_; }

private:
    platform::Socket listener_;
    int port_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> client_hung_up_{false};
    std::thread thread_;
};

TEST_F(AuthDialogServiceTest, ClosingDuringACallStopsItAndDropsItsAnswer) {
    SilentService silent;
    // A time-out far beyond the wait below: only the close can end the call in time.
    RemoteAccountStore remote = client(silent.port(), 120s);
    const auto process_until = [](const std::function<bool()>& done) {
        return test::wait_until([&] {
            QApplication::processEvents();
            return done();
        }, 10s);
    };
    {
        AuthDialog dialog(remote);
        dialog.show();
        fill(dialog, "patient", "secret");
        QSignalSpy finished(&dialog, &AuthDialog::request_finished);
        dialog.submit();
        ASSERT_TRUE(process_until([&] { return silent.accepted(); }));

        dialog.reject();
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(process_until([&] { return silent.client_hung_up(); }));
        QApplication::processEvents();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.account().has_value());
        EXPECT_EQ(finished.count(), 0);
    }
    EXPECT_TRUE(remote.active_account_id().empty());
}

}  // namespace
}  // namespace bexlor::accounts
