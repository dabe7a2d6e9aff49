#include "accounts/auth_dialog.h"

#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace bexlor::accounts {
namespace {

std::string text_of(const QLabel* label) { return label->text().toStdString(); }

/// Records every call; `during_call` runs while the dialog waits for the answer.
class StubService : public SignInService {
public:
    Account authenticate(const std::string& login, const std::string& password) override {
        return answer("authenticate", login, password);
    }
    Account register_account(const std::string& login, const std::string& password) override {
        return answer("register", login, password);
    }

    std::vector<std::string> calls;
    std::function<void()> during_call;
    std::optional<AuthError> failure;

private:
    Account answer(const std::string& kind, const std::string& login, const std::string& password) {
        calls.push_back(kind + " " + login + " " + password);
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
    QTest::keyClick(dialog.field_edit(PASSWORD_FIELD), Qt::Key_Return);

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
    dialog.submit();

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
    EXPECT_NO_THROW(dialog.submit());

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

TEST(AuthDialogTest, EnterAndModeSwitchDoNothingWhileARequestRuns) {
    StubService service;
    AuthDialog dialog(service);
    dialog.show();
    fill(dialog, "carol", "secret");
    bool button_disabled_during_call = false;
    service.during_call = [&] {
        button_disabled_during_call = !dialog.submit_button()->isEnabled() && dialog.request_running();
        QTest::keyClick(dialog.field_edit(PASSWORD_FIELD), Qt::Key_Return);
        QTest::keyClick(dialog.field_edit(LOGIN_FIELD), Qt::Key_Enter);
        dialog.mode_button()->click();
    };
    service.failure = AuthError("Неверный логин или пароль.", 401, "INVALID_CREDENTIALS");
    dialog.submit();

    EXPECT_TRUE(button_disabled_during_call);
    EXPECT_EQ(service.calls.size(), 1U);
    EXPECT_FALSE(dialog.registration_mode());
    EXPECT_FALSE(dialog.request_running());
    EXPECT_TRUE(dialog.submit_button()->isEnabled());
    EXPECT_EQ(text_of(dialog.general_error_label()), "Неверный логин или пароль.");
    EXPECT_TRUE(dialog.isVisible());
}

}  // namespace
}  // namespace bexlor::accounts
