// How the client reads failed and malformed replies of the service.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/remote_api.h"
#include "fake_service.h"
#include "test_support.h"

namespace bexlor::accounts {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeService;

// One table row: the reply the fake service sends (status, headers, body) and what the resulting
// AuthError must hold. The optionals are compared whole, so std::nullopt demands that the error
// has no such value, not that the value is ignored.
struct ErrorCase {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string code;
    std::string message;
    // Expected in the error, and not always equal to status: the row success_status_with_array
    // sends 201 and expects 200 here.
    std::optional<int> status_code;
    std::optional<std::string> request_id;
    std::optional<int> retry_after;
    // Field names in the order the error lists them, repeats included.
    std::vector<std::string> fields;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for a
// failing case instead of the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// Expected where the body cannot be used as a JSON object; html_503 is the exception, with a text
// of its own. GENERIC belongs to objects that parse but bring no usable error text.
const std::string INVALID = "Сервер Tovane вернул некорректный ответ.";
const std::string GENERIC = "Ошибка сервера Tovane.";
const std::string HTML = "<html><body>Bad Gateway</body></html>";

// Builds a reply whose data is depth arrays inside each other: nested(2) gives
// {"ok":true,"data":[[]]}. The brackets balance at every depth, so a refusal comes from the depth
// and not from broken syntax.
std::string nested(int depth) {
    return R"({"ok":true,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The rows fix the order in which sources win. A request_id in the body beats the header unless it
// is empty, and field_errors beats details. An empty error falls back to detail, but one made of
// blanks does not and ends in GENERIC. In a details path the leading "body" is dropped and the
// rest joined with dots, so ["body","account",0,"login"] becomes account.0.login, while a missing
// loc or a loc that is no array becomes "request".
const std::vector<ErrorCase>& error_cases() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // Status 200 alone is no success: an ok that is missing or 0 still gives an error. The last
    // two rows are well-formed envelopes with ok true that must be refused for their extent:
    // 200000 nested arrays, and a string of 50 << 20 = 52428800 characters.
    static const std::vector<ErrorCase> cases = {
        {"ok_false_with_200", 200, {}, R"({"ok":false,"code":"INVALID_CREDENTIALS","error":"Неверный логин или пароль."})",
         "INVALID_CREDENTIALS", "Неверный логин или пароль.", 200, std::nullopt, std::nullopt, {}},
        {"ok_missing_with_200", 200, {}, R"({"detail":"Нет"})", "UNKNOWN_ERROR", "Нет", 200, std::nullopt, std::nullopt, {}},
        {"ok_zero_with_200", 200, {}, R"({"ok":0,"data":{}})", "UNKNOWN_ERROR", GENERIC, 200, std::nullopt, std::nullopt, {}},
        {"html_503", 503, {}, HTML, "SERVICE_UNAVAILABLE", "Сервис Tovane временно недоступен.", 503, std::nullopt,
         std::nullopt, {}},
        {"html_502", 502, {}, HTML, "SERVER_ERROR", INVALID, 502, std::nullopt, std::nullopt, {}},
        {"html_404", 404, {{"X-Request-ID", "hdr-1"}}, HTML, "INVALID_SERVER_RESPONSE", INVALID, 404,
         std::string("hdr-1"), std::nullopt, {}},
        {"json_array_error", 400, {}, "[1,2]", "INVALID_SERVER_RESPONSE", INVALID, 400, std::nullopt, std::nullopt, {}},
        {"details_loc", 422, {}, R"({"details":[{"loc":["body","login"],"msg":"too short"}]})", "UNKNOWN_ERROR", GENERIC,
         422, std::nullopt, std::nullopt, {"login"}},
        {"details_loc_shapes", 422, {},
         R"({"details":[{"loc":"login"},{"loc":["query"]},"x",{"loc":["body","account",0,"login"]},{}]})",
         "UNKNOWN_ERROR", GENERIC, 422, std::nullopt, std::nullopt, {"request", "request", "account.0.login", "request"}},
        {"field_errors_win_over_details", 422, {},
         R"({"code":"  LOGIN_TOO_SHORT ","error":"Коротко","field_errors":[{"field":"login","code":"LOGIN_TOO_SHORT","message":"Минимум 3"},7],"details":[{"loc":["body","password"]}]})",
         "LOGIN_TOO_SHORT", "Коротко", 422, std::nullopt, std::nullopt, {"login"}},
        {"body_request_id_beats_header", 400, {{"X-Request-ID", "from-header"}}, R"({"request_id":"from-body"})",
         "UNKNOWN_ERROR", GENERIC, 400, std::string("from-body"), std::nullopt, {}},
        {"empty_body_request_id_falls_back", 400, {{"X-Request-ID", "from-header"}}, R"({"request_id":""})",
         "UNKNOWN_ERROR", GENERIC, 400, std::string("from-header"), std::nullopt, {}},
        {"retry_after_seconds", 429, {{"Retry-After", " 30 "}},
         R"({"code":"RATE_LIMITED","error":"Слишком много попыток."})", "RATE_LIMITED", "Слишком много попыток.", 429,
         std::nullopt, 30, {}},
        {"retry_after_date", 429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, R"({"code":"RATE_LIMITED"})",
         "RATE_LIMITED", GENERIC, 429, std::nullopt, std::nullopt, {}},
        {"blank_error_does_not_fall_back", 500, {}, R"({"error":"   ","detail":"детали"})", "SERVER_ERROR", GENERIC,
         500, std::nullopt, std::nullopt, {}},
        {"empty_error_falls_back_to_detail", 500, {}, R"({"error":"","detail":"детали"})", "SERVER_ERROR", "детали",
         500, std::nullopt, std::nullopt, {}},
        {"json_503_without_code", 503, {}, R"({"error":null})", "SERVICE_UNAVAILABLE", GENERIC, 503, std::nullopt,
         std::nullopt, {}},
        {"unauthenticated_401_passes_through", 401, {}, R"({"code":"TOKEN_EXPIRED","error":"Срок истёк."})",
         "TOKEN_EXPIRED", "Срок истёк.", 401, std::nullopt, std::nullopt, {}},
        {"redirect_not_followed", 302, {{"Location", "/elsewhere"}}, "", "INVALID_SERVER_RESPONSE", INVALID, 302,
         std::nullopt, std::nullopt, {}},
        {"not_utf8", 200, {{"X-Request-ID", "r"}}, "{\"ok\":true,\"data\":\"\xff\xfe\"}", "INVALID_SERVER_RESPONSE",
         INVALID, 200, std::string("r"), std::nullopt, {}},
        {"not_json", 200, {}, "ok", "INVALID_SERVER_RESPONSE", INVALID, 200, std::nullopt, std::nullopt, {}},
        {"success_status_with_array", 201, {}, "[]", "INVALID_SERVER_RESPONSE", INVALID, 200, std::nullopt,
         std::nullopt, {}},
        {"deep_nesting", 200, {}, nested(200000), "INVALID_SERVER_RESPONSE", INVALID, 200, std::nullopt, std::nullopt,
         {}},
        {"fifty_megabytes", 200, {},
         R"({"ok":true,"data":")" + std::string(50U << 20, 'a') + "\"}", "INVALID_SERVER_RESPONSE", INVALID, 200,
         std::nullopt, std::nullopt, {}},
    };
    return cases;
}

// Holds no state of its own; each row runs as a separate test with a new fake service, directory
// and client.
class ErrorReplies : public ::testing::TestWithParam<ErrorCase> {};

// Serves the row at /probe, posts to it and compares the AuthError that comes out part by part.
// The comparisons are EXPECTs, so one run shows every part that differs.
TEST_P(ErrorReplies, BecomeStructuredAuthErrors) {
    const ErrorCase& c = GetParam();
    // Declared before the fake, and so destroyed after it, because a handler holds it by
    // reference.
    int elsewhere_hits = 0;
    FakeService fake([&](httplib::Server& server) {
        server.Post("/probe", [&](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            for (const auto& [name, value] : c.headers) {
                response.set_header(name, value);
            }
            // Each body is labelled as JSON, the HTML and broken ones too, so the client has to
            // judge the content and cannot rely on the type.
            response.set_content(c.body, "application/json");
        });
        // Target of the 302 row. It would answer with a success envelope, so a client that
        // repeated its POST here would raise no error and also be counted.
        server.Post("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
            ++elsewhere_hits;
            test::reply_json(response, 200, test::ok_envelope({{"followed", true}}));
        });
    });
    bexlor::test::TempDir dir;
    RemoteAccountStore client(fake.url(), {.token_root = dir / "credentials", .legacy_database = dir / "none"});
    try {
        // Sent without authentication, so no account has to be signed in first, and the 401 row
        // can check that the service's own code comes through unchanged.
        client.request("POST", "/probe", Json::object(), {.authenticated = false});
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below is not entered.
        FAIL() << "no error raised";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.status_code(), c.status_code);
        EXPECT_EQ(error.request_id(), c.request_id);
        EXPECT_EQ(error.retry_after(), c.retry_after);
        std::vector<std::string> fields;
        // The table checks names only; codes, messages and constraints of field errors are covered
        // by the ErrorParsing test below.
        for (const auto& field : error.field_errors()) {
            fields.push_back(field.field);
        }
        EXPECT_EQ(fields, c.fields);
    }
    EXPECT_EQ(elsewhere_hits, 0);
}

// The name of a row becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ErrorReplies, ::testing::ValuesIn(error_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Calls the parser directly, without a server or client, and looks at the details of a field error
// that the table leaves out.
TEST(ErrorParsing, FieldErrorsKeepTheirCodesMessagesAndConstraints) {
    const auto error = parse_remote_error(
        Json::parse(R"({"code":"VALIDATION_ERROR","field_errors":[{"field":"password","code":"PASSWORD_TOO_SHORT","message":"Минимум 8 символов.","constraints":{"min_length":8}}]})"),
        422, std::nullopt, std::nullopt);
    // An ASSERT, because the lines below index element 0, which must not be touched in an empty
    // vector.
    ASSERT_EQ(error.field_errors.size(), 1U);
    EXPECT_EQ(error.field_errors[0].code, "PASSWORD_TOO_SHORT");
    EXPECT_EQ(error.field_errors[0].message, "Минимум 8 символов.");
    EXPECT_EQ(error.field_errors[0].constraints, Json::parse(R"({"min_length":8})"));

    // A details entry that brings only a loc has neither code nor message, so both must be filled
    // with the defaults checked below.
    const auto from_details = parse_remote_error(Json::parse(R"({"details":[{"loc":["body","password"]}]})"), 422,
                                                 std::nullopt, std::nullopt);
    ASSERT_EQ(from_details.field_errors.size(), 1U);
    EXPECT_EQ(from_details.field_errors[0].code, "VALIDATION_ERROR");
    EXPECT_EQ(from_details.field_errors[0].message, "Проверьте значение поля.");
}

}  // namespace
}  // namespace bexlor::accounts
