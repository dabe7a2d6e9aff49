// The DevTools channel between automation clients and one browser: each client's ids and
// sessions kept apart, its sessions let go when it leaves, everything ended with the browser.
#include "launch/devtools_channel.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_devtools_browser.h"

namespace bexlor::remote {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DevToolsChannelTest, ClientsShareTheBrowserWithoutSeeingEachOther) {
    test::FakeDevToolsBrowser browser;
    auto first = std::make_shared<test::RecordingClient>();
    auto second = std::make_shared<test::RecordingClient>();
    const std::uint64_t a = browser.channel->attach(first);
    // A command sent before the client's session is open waits for it.
    ASSERT_TRUE(browser.channel->send(a, R"({"id": 1, "method": "Browser.getVersion"})"));
    browser.open_session("SA");
    const Json a_version = browser.next();
    EXPECT_EQ(a_version["method"], "Browser.getVersion");
    EXPECT_EQ(a_version["sessionId"], "SA");

    const std::uint64_t b = browser.channel->attach(second);
    browser.open_session("SB");
    ASSERT_TRUE(browser.channel->send(b, R"({"id": 1, "method": "Target.attachToTarget", "params": {"targetId": "T"}})"));
    const Json b_attach = browser.next();
    EXPECT_EQ(b_attach["sessionId"], "SB");
    // The same id from both clients: the browser sees two.
    EXPECT_NE(b_attach["id"], a_version["id"]);

    // Answers reach the asker under its own id, without the session it never named.
    browser.send({{"id", b_attach["id"]}, {"result", {{"sessionId", "PB"}}}, {"sessionId", "SB"}});
    browser.send({{"id", a_version["id"]}, {"result", {{"product", "X"}}}, {"sessionId", "SA"}});
    EXPECT_EQ(second->next(), Json::parse(R"({"id": 1, "result": {"sessionId": "PB"}})"));
    EXPECT_EQ(first->next(), Json::parse(R"({"id": 1, "result": {"product": "X"}})"));

    // Events go to the owner of their session only; sessions a client's session attached are its own.
    browser.send({{"method", "Target.attachedToTarget"}, {"params", {{"sessionId", "PA"}}}, {"sessionId", "SA"}});
    EXPECT_EQ(first->next()["params"]["sessionId"], "PA");
    browser.send({{"method", "Page.loadEventFired"}, {"params", Json::object()}, {"sessionId", "PA"}});
    browser.send({{"method", "Page.loadEventFired"}, {"params", Json::object()}, {"sessionId", "PB"}});
    browser.send({{"method", "Target.targetCreated"}, {"params", Json::object()}});  // the channel's own: nobody's
    EXPECT_EQ(first->next()["sessionId"], "PA");
    EXPECT_EQ(second->next()["sessionId"], "PB");
    EXPECT_TRUE(first->next(200ms).is_null());
    EXPECT_TRUE(second->next(200ms).is_null());

    // A session of another client is refused here; the browser never sees the command.
    ASSERT_TRUE(browser.channel->send(b, R"({"id": 7, "method": "Runtime.evaluate", "sessionId": "PA"})"));
    const Json refused = second->next();
    EXPECT_EQ(refused["id"], 7);
    EXPECT_EQ(refused["error"]["code"], -32001);

    // What is not a command of the protocol is turned down without reaching the browser.
    for (const char* garbage : {"not json", "[1]", R"({"id": "1", "method": "X"})", R"({"id": 2})",
                                R"({"id": 2, "method": "X", "sessionId": 5})"}) {
        EXPECT_FALSE(browser.channel->send(a, garbage)) << garbage;
    }
    EXPECT_TRUE(browser.next(200ms).is_null());

    // A client that leaves takes its sessions along.
    browser.channel->detach(a);
    std::set<std::string> detached;
    for (int i = 0; i < 2; ++i) {
        const Json message = browser.next();
        EXPECT_EQ(message["method"], "Target.detachFromTarget");
        detached.insert(message["params"]["sessionId"].get<std::string>());
    }
    EXPECT_EQ(detached, (std::set<std::string>{"SA", "PA"}));
    EXPECT_FALSE(first->wait_ended(0ms));

    // The browser ends: every client ends, no secret admits anyone any more.
    const std::string secret = browser.channel->grant();
    EXPECT_TRUE(browser.channel->admits(secret));
    browser.hang_up();
    EXPECT_TRUE(second->wait_ended());
    EXPECT_FALSE(browser.channel->is_open());
    EXPECT_FALSE(browser.channel->admits(secret));
    auto late = std::make_shared<test::RecordingClient>();
    EXPECT_EQ(browser.channel->attach(late), 0U);
    EXPECT_TRUE(late->wait_ended(0ms));
}

TEST(DevToolsChannelTest, SecretsAreFreshLongAndOnlyTheirOwn) {
    test::FakeDevToolsBrowser browser;
    const std::string first = browser.channel->grant();
    const std::string second = browser.channel->grant();
    EXPECT_EQ(first.size(), 64U);  // 256 bits
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
    EXPECT_TRUE(browser.channel->admits(first));
    EXPECT_TRUE(browser.channel->admits(second));
    for (const std::string& wrong : {std::string(), first.substr(1), first + "0", std::string(64, '0')}) {
        EXPECT_FALSE(browser.channel->admits(wrong)) << wrong;
    }
    browser.channel->close();
    EXPECT_FALSE(browser.channel->admits(first));
}

}  // namespace
}  // namespace bexlor::remote
