/*
 * Puts requests straight into the API, without sockets, and checks the status, the JSON and what
 * they did to an in-memory set of profiles. That set records each start and stop, so a refusal can
 * be shown to have run nothing, and it can be told to fail with a given code. Starting with
 * automation yields an address whose secret is then looked up in the grants that the test and the
 * API share. The last two tests work on files in a temporary directory instead: the API's token
 * and its settings, saved, damaged and loaded again.
 */
#include "remote/automation_api.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/api_settings.h"
#include "remote/api_token.h"
#include "fake_devtools_browser.h"
#include "wait_until.h"
#include "test_support.h"

namespace bexlor::remote {
namespace {

using Json = nlohmann::json;
const std::string TOKEN(64, 'a');

/// Profiles in memory; records what was asked so a test sees that a refused request changed nothing.
class FakeCommands final : public ProfileCommands {
public:
    // p2 and p3 share the name Twin, so asking for it is ambiguous while their ids are not. Only
    // p1 has a proxy; its address names a user but no password.
    std::vector<ProfileSummary> profiles{{"p1", "Work", "Shop", "socks5://bob@10.0.0.1:1080", false},
                                         {"p2", "Twin", "", "", false},
                                         {"p3", "Twin", "", "", true}};
    std::vector<std::string> calls;
    // Not used up: every later start and stop fails with it until a test sets another.
    std::optional<LaunchOutcome> next_failure;

    std::vector<ProfileSummary> list() override { return profiles; }
    std::optional<ProfileSummary> state(const std::string& id) override {
        for (const auto& p : profiles)
            if (p.id == id) return p;
        return std::nullopt;
    }
    void start(const std::string& id, StartOptions options, OutcomeHandler done) override {
        // Recorded before the failure check, so a failed attempt counts as a call too. `done` runs
        // before `start` returns, which lets `ApiFixture::call` read the answer right after
        // `handle`.
        calls.push_back("start " + id + (options.automation ? " automation" : ""));
        if (next_failure) return done(*next_failure);
        done({true, "", "", "/data/" + id});
    }
    void stop(const std::string& id, OutcomeHandler done) override {
        calls.push_back("stop " + id);
        if (next_failure) return done(*next_failure);
        done({true, "", "", {}});
    }
    std::shared_ptr<launch::DevToolsChannel> devtools(const std::string& id) override {
        // Null until a test sets `channel`, and for p2 and p3 even then.
        return id == "p1" ? channel : nullptr;
    }
    std::shared_ptr<launch::DevToolsChannel> channel;
};

struct ApiFixture : ::testing::Test {
    FakeCommands commands;
    DevToolsGrants grants;
    AutomationApi api{commands, TOKEN, grants};

    ApiFixture() { api.set_port(4567); }

    /// The secret of a DevTools address of `profile`, after checking the rest of it.
    static std::string secret_of(const Json& answer, const std::string& profile) {
        const std::string endpoint = answer.value("ws_endpoint", "");
        const std::string prefix = "ws://127.0.0.1:4567/devtools/" + profile + "/";
        EXPECT_TRUE(endpoint.starts_with(prefix)) << endpoint;
        return endpoint.starts_with(prefix) ? endpoint.substr(prefix.size()) : std::string();
    }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& authorization = "Bearer " + TOKEN) {
        HttpRequest request{method, target, {}, body};
        // An empty argument leaves the header out altogether, which is not the same as sending it
        // empty.
        if (!authorization.empty()) request.headers["authorization"] = authorization;
        std::optional<HttpResponse> answer;
        int answers = 0;
        // The lambda refers to locals of `call`, so the API must answer before `handle` returns,
        // and exactly once. With no answer, status 0 and an empty object let the checks fail
        // without a parse error.
        api.handle(request, [&](HttpResponse response) {
            answer = std::move(response);
            ++answers;
        });
        EXPECT_EQ(answers, 1);
        return answer.value_or(HttpResponse{0, "{}"});
    }
};

TEST_F(ApiFixture, WrongOrMissingTokenIsRefusedBeforeAnythingRuns) {
    // No header, a token one character short and one too long, another scheme, `bearer` in lower
    // case, and a token that differs only in its 64th character: the whole value has to match,
    // length and case included.
    for (const std::string& authorization :
         {std::string(), "Bearer " + TOKEN.substr(1), "Bearer " + TOKEN + "a", "Basic " + TOKEN, "bearer " + TOKEN,
          "Bearer " + std::string(63, 'a') + "b"}) {
        const HttpResponse response = call("POST", "/profiles/p1/start", "", authorization);
        EXPECT_EQ(response.status, 401) << authorization;
        EXPECT_EQ(Json::parse(response.body)["error"]["code"], "unauthorized");
    }
    EXPECT_TRUE(commands.calls.empty());
}

TEST_F(ApiFixture, ListsProfilesWithoutPasswords) {
    const HttpResponse response = call("GET", "/profiles");
    ASSERT_EQ(response.status, 200);
    const Json body = Json::parse(response.body);
    ASSERT_EQ(body["profiles"].size(), 3U);
    // The whole object is compared, so an extra field would fail the test as well as a wrong
    // value.
    EXPECT_EQ(body["profiles"][0],
              Json::parse(R"({"id":"p1","name":"Work","folder":"Shop","proxy":"socks5://bob@10.0.0.1:1080","running":false})"));
    EXPECT_TRUE(body["profiles"][1]["proxy"].is_null());
    EXPECT_EQ(Json::parse(call("GET", "/profiles/Work").body)["id"], "p1");
}

TEST_F(ApiFixture, AutomationAnswersAFreshAddressOfTheBrowsersOwnChannel) {
    test::FakeDevToolsBrowser browser;
    commands.channel = browser.channel;
    const HttpResponse started = call("POST", "/profiles/p1/start", R"({"automation": true})");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(commands.calls, std::vector<std::string>{"start p1 automation"});
    const std::string first = secret_of(Json::parse(started.body), "p1");
    EXPECT_EQ(grants.find("p1", first), browser.channel);

    // A profile that runs gets another address; both lead to the same browser, under no other id.
    const HttpResponse again = call("POST", "/profiles/p1/automation");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string second = secret_of(Json::parse(again.body), "p1");
    EXPECT_NE(second, first);
    EXPECT_EQ(grants.find("p1", second), browser.channel);
    EXPECT_EQ(grants.find("p2", second), nullptr);
    EXPECT_EQ(grants.find("p1", second.substr(1)), nullptr);

    // The browser ends: its addresses lead nowhere.
    browser.hang_up();
    // The channel learns of the hang-up in its own time, so the test waits for it; going on with
    // an open channel would prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return !browser.channel->is_open(); }, std::chrono::seconds(10)));
    EXPECT_EQ(grants.find("p1", first), nullptr);

    // `commands.channel` still points to the closed channel, so being closed is enough for a 409;
    // it needn't be gone.
    const HttpResponse gone = call("POST", "/profiles/p1/automation");
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(Json::parse(gone.body)["error"]["code"], NOT_RUNNING);
}

TEST_F(ApiFixture, BadRequestsGetTheErrorShapeAndChangeNothing) {
    // A body must be JSON, be an object and hold a boolean: each of the first three cases breaks
    // one of these. A known path with the wrong method gives 405, an unknown one 404, and
    // `/profilesX` must not pass as `/profiles`.
    const struct {
        std::string method, target, body;
        int status;
        std::string code;
    } cases[] = {
        {"POST", "/profiles/p1/start", "{not json", 400, "invalid_json"},
        {"POST", "/profiles/p1/start", "[true]", 400, "invalid_json"},
        {"POST", "/profiles/p1/start", R"({"automation": "yes"})", 400, "invalid_json"},
        {"POST", "/profiles/nope/start", "", 404, NOT_FOUND},
        {"GET", "/profiles/nope", "", 404, NOT_FOUND},
        {"POST", "/profiles/Twin/stop", "", 409, AMBIGUOUS},
        {"GET", "/profiles/p1/start", "", 405, "method_not_allowed"},
        {"DELETE", "/profiles", "", 405, "method_not_allowed"},
        {"POST", "/profiles/p1/explode", "", 404, "not_found"},
        {"GET", "/profilesX", "", 404, "not_found"},
    };
    for (const auto& c : cases) {
        const HttpResponse response = call(c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << " " << c.body;
        const Json body = Json::parse(response.body);
        EXPECT_EQ(body["error"]["code"], c.code) << c.target;
        EXPECT_TRUE(body["error"]["message"].is_string());
    }
    EXPECT_TRUE(commands.calls.empty());
}

TEST_F(ApiFixture, RefusalsOfTheWindowKeepTheirCodeAndMessage) {
    // p3's id is unique though its name isn't, so the request gets past the lookup and the 409
    // comes from the refusal itself.
    commands.next_failure = LaunchOutcome{false, ALREADY_RUNNING, "Профиль уже запущен.", {}};
    const HttpResponse response = call("POST", "/profiles/p3/start");
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(Json::parse(response.body)["error"]["message"], "Профиль уже запущен.");
    commands.next_failure = LaunchOutcome{false, LAUNCH_FAILED, "Браузер не запущен.", {}};
    EXPECT_EQ(call("POST", "/profiles/p1/stop").status, 500);
}

TEST(ApiTokenTest, MadeOnceOwnerOnlyAndReplacedWhenDamaged) {
    test::TempDir root;
    const std::string token = load_or_create_api_token(root.path());
    EXPECT_EQ(token.size(), 64U);
    EXPECT_EQ(load_or_create_api_token(root.path()), token);
    struct stat info {};
    ASSERT_EQ(::stat((root / API_TOKEN_FILE).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // Five characters can't be a token, so the file must be replaced by a newly made one, not by
    // the former token.
    test::write_file(root / API_TOKEN_FILE, "short");
    const std::string fresh = load_or_create_api_token(root.path());
    EXPECT_EQ(fresh.size(), 64U);
    EXPECT_NE(fresh, token);
}

TEST(ApiSettingsTest, OffByDefaultAndKeptBetweenStarts) {
    test::TempDir root;
    EXPECT_FALSE(load_api_settings(root.path()).enabled);
    save_api_settings(root.path(), {true, 9123});
    const ApiSettings saved = load_api_settings(root.path());
    EXPECT_TRUE(saved.enabled);
    EXPECT_EQ(saved.port, 9123);
    // Both values are unusable: a string where a boolean belongs and a port above 65535. Each
    // falls back to its default instead of failing the load.
    test::write_file(root / API_SETTINGS_FILE, R"({"enabled": "yes", "port": 70000})");
    EXPECT_FALSE(load_api_settings(root.path()).enabled);
    EXPECT_EQ(load_api_settings(root.path()).port, DEFAULT_API_PORT);
}

}  // namespace
}  // namespace bexlor::remote
