/*
 * Table-driven checks of how a typed login is normalised or refused, and of the error types that
 * carry a failure to the user. Accepted rows compare the display form and the lookup key, while
 * rejected rows expect an AuthError with an exact message and no trace of a server reply. The
 * remaining tests follow a server error the other way: JSON becomes a RemoteFieldError with
 * defaults filled in, a RemoteApiError becomes an AuthError, and the request id is added to the
 * text shown to the user.
 */
#include <string>

#include <gtest/gtest.h>

#include "accounts/auth.h"

namespace bexlor::accounts {
namespace {

// Both texts are compared in full, so a change of wording in the normaliser has to be repeated
// here.
const std::string LENGTH_MESSAGE = "Логин должен содержать от 3 до 64 символов.";
const std::string CHARS_MESSAGE = "В логине можно использовать буквы, цифры и символы _ - . @ +.";

// The display form is the trimmed input with its case kept, and the key is its case-folded form. "
// Ivan.Petrov_77  " gives "Ivan.Petrov_77" and "ivan.petrov_77".
struct Accepted {
    std::string input;
    std::string display;
    std::string key;
};

class LoginAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(LoginAccepted, GivesDisplayAndKey) {
    // The pair is unpacked by position, display first. Rows whose two forms differ, such as "Иван"
    // and "иван", would expose a swap.
    const auto [display, key] = normalize_login(GetParam().input);
    EXPECT_EQ(display, GetParam().display);
    EXPECT_EQ(key, GetParam().key);
}

// "abc" and the 64 letters A sit on the two length limits, 3 and 64, which are both allowed.
// Letters and digits of any script count, not just ASCII: "用户名" passes as three characters
// although it takes nine bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginAccepted,
    ::testing::Values(
        Accepted{"  Ivan.Petrov_77  ", "Ivan.Petrov_77", "ivan.petrov_77"},
        Accepted{"abc", "abc", "abc"},
        Accepted{std::string(64, 'A'), std::string(64, 'A'), std::string(64, 'a')},
        Accepted{"иван_петров", "иван_петров", "иван_петров"},
        Accepted{"Иван", "Иван", "иван"},
        // Full-width Latin becomes ordinary letters.
        Accepted{"\xEF\xBC\xA9\xEF\xBD\x96\xEF\xBD\x81\xEF\xBD\x8E", "Ivan", "ivan"},
        // Full folding: sharp s becomes two letters, so keys of old databases still match.
        Accepted{"Straße", "Straße", "strasse"},
        // No-break spaces and ideographic spaces are white space too.
        Accepted{"\xC2\xA0user\xE3\x80\x80", "user", "user"},
        Accepted{"a+b@mail.example", "a+b@mail.example", "a+b@mail.example"},
        Accepted{"٣٤٥", "٣٤٥", "٣٤٥"},
        Accepted{"用户名", "用户名", "用户名"},
        // 64 code points of a two-byte script are 128 bytes and still pass.
        Accepted{[] { std::string s; for (int i = 0; i < 64; ++i) s += "ж"; return s; }(),
                 [] { std::string s; for (int i = 0; i < 64; ++i) s += "ж"; return s; }(),
                 [] { std::string s; for (int i = 0; i < 64; ++i) s += "ж"; return s; }()}));

struct Rejected {
    std::string input;
    std::string message;
};

class LoginRejected : public ::testing::TestWithParam<Rejected> {};

TEST_P(LoginRejected, FailsWithItsMessage) {
    try {
        normalize_login(GetParam().input);
        // Reached only when nothing was thrown. Without it an accepted login would pass this test
        // unnoticed.
        FAIL() << "accepted " << GetParam().input;
    } catch (const AuthError& error) {
        EXPECT_EQ(error.message(), GetParam().message);
        EXPECT_EQ(error.code(), "AUTH_ERROR");
        // The refusal happens locally, without an HTTP reply, so there is no status to report.
        EXPECT_FALSE(error.status_code());
        EXPECT_TRUE(error.field_errors().empty());
    }
}

// Length is measured after trimming: "   ab   " has eight characters but counts as two. The emoji
// row has three code points, enough to pass the length check, so it reaches the character check.
// An inner space is not trimmed and fails there too.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginRejected,
    ::testing::Values(Rejected{"", LENGTH_MESSAGE}, Rejected{"ab", LENGTH_MESSAGE},
                      Rejected{"   ab   ", LENGTH_MESSAGE},
                      // Length is checked before characters.
                      Rejected{"a ", LENGTH_MESSAGE}, Rejected{std::string(65, 'a'), LENGTH_MESSAGE},
                      Rejected{"ivan petrov", CHARS_MESSAGE}, Rejected{"ivan#1", CHARS_MESSAGE},
                      Rejected{"x'; DROP TABLE accounts;--", CHARS_MESSAGE},
                      Rejected{"ab\xF0\x9F\x98\x80", CHARS_MESSAGE},  // emoji is a symbol
                      Rejected{"abc\xFF", CHARS_MESSAGE}));           // not UTF-8

TEST(AuthErrorTest, UserMessageAddsRequestIdOnlyWhenPresent) {
    EXPECT_EQ(AuthError("Ошибка").user_message(), "Ошибка");
    // An empty request id counts as absent. Otherwise the user would see the label with nothing
    // after it.
    EXPECT_EQ(AuthError("Ошибка", 400, "X", {}, std::string()).user_message(), "Ошибка");
    EXPECT_EQ(AuthError("Ошибка", 400, "X", {}, std::string("abc")).user_message(), "Ошибка\nКод запроса: abc");

    RemoteApiError remote{"Нет", 401, "TOKEN_EXPIRED", {}, std::string("abc"), 7};
    EXPECT_EQ(remote.user_message(), "Нет\nКод запроса: abc");
    remote.request_id.reset();
    EXPECT_EQ(remote.user_message(), "Нет");
}

TEST(AuthErrorTest, TakesTheStructuredFieldsOfARemoteError) {
    RemoteApiError remote{"Слишком много попыток.", 429, "RATE_LIMITED",
                          {RemoteFieldError{"login", "LOGIN_TOO_SHORT", "Коротко", {{"min", 3}}}},
                          std::string("rid"), 30};
    const AuthError error(remote);
    // what() holds the bare message, although this error has a request id. Only user_message()
    // adds the id.
    EXPECT_STREQ(error.what(), "Слишком много попыток.");
    EXPECT_EQ(error.status_code(), 429);
    EXPECT_EQ(error.code(), "RATE_LIMITED");
    ASSERT_EQ(error.field_errors().size(), 1U);
    EXPECT_EQ(error.field_errors()[0].field, "login");
    EXPECT_EQ(error.field_errors()[0].constraints["min"], 3);
    EXPECT_EQ(error.request_id(), "rid");
    EXPECT_EQ(error.retry_after(), 30);
}

// json is the input and constraints the expected object. Both are JSON text that the test parses,
// so spacing in them does not matter.
struct MappingCase {
    const char* json;
    std::string field;
    std::string code;
    std::string message;
    const char* constraints;
};

class FieldErrorMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(FieldErrorMapping, FillsDefaults) {
    const auto error = RemoteFieldError::from_mapping(nlohmann::ordered_json::parse(GetParam().json));
    EXPECT_EQ(error.field, GetParam().field);
    EXPECT_EQ(error.code, GetParam().code);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_EQ(error.constraints, nlohmann::ordered_json::parse(GetParam().constraints));
}

// Null, false, 0 and the empty string all count as missing and give the default. Other scalars are
// turned into text, so 7 becomes "7" and true becomes "True" with a capital letter. Constraints
// that are not an object, such as [1] or "x", become an empty object.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldErrorMapping,
    ::testing::Values(
        MappingCase{"{}", "request", "VALIDATION_ERROR", "Проверьте значение.", "{}"},
        MappingCase{R"({"field":null,"code":"","message":false,"constraints":[1]})", "request",
                    "VALIDATION_ERROR", "Проверьте значение.", "{}"},
        MappingCase{R"({"field":0,"code":0,"message":0,"constraints":"x"})", "request", "VALIDATION_ERROR",
                    "Проверьте значение.", "{}"},
        MappingCase{R"({"field":"account.login","code":"LOGIN_TOO_SHORT","message":"Мало","constraints":{"min_length":3}})",
                    "account.login", "LOGIN_TOO_SHORT", "Мало", R"({"min_length":3})"},
        MappingCase{R"({"field":7,"code":true,"message":"m"})", "7", "True", "m", "{}"}));

}  // namespace
}  // namespace bexlor::accounts
