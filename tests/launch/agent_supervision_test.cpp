/*
 * Checks how a proxy agent process is started, watched and stopped, and how a profile's proxy is
 * tested by asking for the external address through it. Upstream settings are first normalised on
 * their own, with no process. The supervision tests then start the real agent, or a shell script
 * in its place, and look at the returned port, the runtime folder and the log. The IP tests run
 * the chain of agent, SOCKS5 upstream and local HTTPS echo servers, and break parts of it to see
 * which message comes out. The caller owns a started agent and has to stop it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launch/proxy_agent_launcher.h"
#include "profiles/proxy_password.h"
#include "platform/process.h"
#include "launch_fixture.h"
#include "test_support.h"

using namespace bexlor;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using AgentSupervisionTest = test::UpstreamFixture;
using ExternalIpTest = test::IpEchoFixture;

TEST(NormalizeUpstream, ConfigsAndMessages) {
    struct Case {
        json proxy;
        const char* expected;  // dump of the config, or the error message
    };
    // A success is compared as dumped text, so member order counts as well as values. The first
    // case loses its outer spaces and gets a lower-case scheme and host. An unavailable password
    // becomes an empty one and IPv6 brackets are dropped. An address without a scheme counts as an
    // unsupported kind of proxy, while a missing port, port 0 or an empty host makes the address
    // itself wrong.
    const Case cases[] = {
        {{{"server", " SOCKS5://Proxy.Example:1080 "}, {"username", "u"}, {"password", "p"}},
         R"({"scheme":"socks5","host":"proxy.example","port":1080,"username":"u","password":"p"})"},
        {{{"server", "socks5://h:1080"}, {"username", "u"}, {"password", profiles::unavailable_password("dp1:AAAA")}},
         R"({"scheme":"socks5","host":"h","port":1080,"username":"u","password":""})"},
        {{{"server", "http://[2001:DB8::1]:3128"}},
         R"({"scheme":"http","host":"2001:db8::1","port":3128,"username":"","password":""})"},
        {{{"server", "https://proxy.example:443"}},
         "HTTPS-upstream proxy пока не поддерживается тестовым агентом. Используйте HTTP или SOCKS5 вариант этого "
         "прокси."},
        {{{"server", "ftp://proxy.example:21"}}, "Поддерживаются HTTP и SOCKS5 прокси."},
        {{{"server", "proxy.example:8080"}}, "Поддерживаются HTTP и SOCKS5 прокси."},
        {{{"server", "http://proxy.example"}}, "Некорректный адрес прокси."},
        {{{"server", "http://proxy.example:0"}}, "Некорректный адрес прокси."},
        {{{"server", "socks5://:1080"}}, "Некорректный адрес прокси."},
    };
    for (const auto& c : cases) {
        // One string serves both outcomes: a returned config is compared by its dump, a throw by
        // its message. A case that ends the wrong way still fails, because no dump equals an error
        // sentence.
        try {
            EXPECT_EQ(launch::normalize_upstream(c.proxy).dump(), c.expected) << c.proxy.dump();
        } catch (const launch::LaunchError& e) {
            EXPECT_STREQ(e.what(), c.expected) << c.proxy.dump();
        }
    }
}

TEST_F(AgentSupervisionTest, RealAgentStartsAndLeavesOnlyItsLog) {
    auto agent = launch::start_proxy_agent(profile("p1"), data_.path() / "profiles/p1");
    // The start returns once the agent is ready, so the second allowed here is slack and not a
    // start-up wait.
    EXPECT_TRUE(test::wait_for_port(agent.port, 1s));
    EXPECT_FALSE(fs::exists(runtime_dir("p1"))) << "config and ready files must be gone, and their folder";
    // The log path is built from the data root and the key p1, not from the profile folder passed
    // in.
    EXPECT_EQ(agent.log_path, data_.path() / "logs/profiles/p1/proxy-agent.log");
    EXPECT_TRUE(fs::exists(agent.log_path));
    launch::stop_proxy_agent(&agent.process);
    // An exit status from poll() means the process has ended, so the stop must have seen it
    // through.
    EXPECT_TRUE(agent.process.poll().has_value());
    // The fixture's password is s3cr3t:pass; the log outlives the agent, so no part of the
    // credentials may reach it.
    EXPECT_EQ(test::read_file(agent.log_path).find("s3cr3t"), std::string::npos);
}

TEST_F(AgentSupervisionTest, KeyFallsBackToTheDirectoryName) {
    // The record has no id, so the key has to come from the last part of the folder path, here
    // _check_42.
    json record{{"proxy", profile("").at("proxy")}};
    auto agent = launch::start_proxy_agent(record, data_.path() / "temp/_check_42");
    EXPECT_TRUE(fs::exists(data_.path() / "logs/profiles/_check_42/proxy-agent.log"));
    launch::stop_proxy_agent(&agent.process);
}

TEST_F(AgentSupervisionTest, FailuresBeforeAnyFileIsWritten) {
    // These records can be refused without starting a process. A missing proxy and a null one must
    // give the same message.
    const std::pair<json, const char*> cases[] = {
        {json{{"id", "x"}}, "В профиле не указан прокси."},
        {json{{"id", "x"}, {"proxy", nullptr}}, "В профиле не указан прокси."},
        {json{{"id", "x"}, {"proxy", {{"server", "https://h:1"}}}},
         "HTTPS-upstream proxy пока не поддерживается тестовым агентом. Используйте HTTP или SOCKS5 вариант этого "
         "прокси."},
        {json{{"id", "x"}, {"proxy", {{"server", "ftp://h:1"}}}}, "Поддерживаются HTTP и SOCKS5 прокси."},
    };
    for (const auto& [record, message] : cases) {
        try {
            launch::start_proxy_agent(record, data_.path() / "profiles/x");
            ADD_FAILURE() << "expected a failure for " << record.dump();
        } catch (const launch::LaunchError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        // The folder may be absent or empty; what must not happen is a file left in it by a
        // refused start.
        EXPECT_TRUE(!fs::exists(runtime_dir("x")) || fs::is_empty(runtime_dir("x")));
    }
}

TEST_F(AgentSupervisionTest, AgentThatExitsAtOnceReportsItsCode) {
    launch::AgentStartOptions start;
    // With sh -c the word after the script becomes $0, so "agent" fills that place and the
    // arguments added by the launcher count from $1.
    start.command = {"sh", "-c", "exit 1", "agent"};
    auto began = std::chrono::steady_clock::now();
    try {
        launch::start_proxy_agent(profile("p2"), data_.path() / "profiles/p2", start);
        FAIL();
    } catch (const launch::LaunchError& e) {
        EXPECT_STREQ(e.what(), "Proxy Agent завершился с кодом 1.");
    }
    // The exit has to be noticed during the wait for readiness; the bound catches a start that
    // notices it late.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(fs::exists(runtime_dir("p2")));
}

TEST_F(AgentSupervisionTest, ReadyFileWrittenInTwoHalvesIsReadAgain) {
    // For 0.3 s the ready file ends in the middle of the name listen_port, and then the second
    // printf completes it with 4567. A reader that gave up on the first parse error would fail
    // here. The exec lets sleep take over the shell's process, so stopping the agent ends the
    // sleep too.
    launch::AgentStartOptions start;
    // $2 is the config path, $4 the ready file; the half-written file is not JSON yet.
    start.command = {"sh", "-c",
                     "printf '{\"status\": \"ready\", \"listen_' > \"$4\"; sleep 0.3; "
                     "printf 'port\": 4567}' >> \"$4\"; exec sleep 30",
                     "agent"};
    auto agent = launch::start_proxy_agent(profile("p3"), data_.path() / "profiles/p3", start);
    EXPECT_EQ(agent.port, 4567);
    EXPECT_FALSE(fs::exists(runtime_dir("p3")));
    launch::stop_proxy_agent(&agent.process);
    EXPECT_TRUE(agent.process.poll().has_value());
}

TEST_F(AgentSupervisionTest, AgentNeverReadyIsStoppedAfterTheTimeout) {
    launch::AgentStartOptions start;
    start.ready_timeout = 400ms;
    // $$ is the shell's pid and exec keeps it, so the number written stays that of the process the
    // launcher started. The file goes beside the ready file, inside the runtime folder.
    start.command = {"sh", "-c", "echo $$ > \"$(dirname \"$4\")/pid\"; exec sleep 30", "agent"};
    try {
        launch::start_proxy_agent(profile("p4"), data_.path() / "profiles/p4", start);
        FAIL();
    } catch (const launch::LaunchError& e) {
        // The message speaks in whole seconds, and 400 ms has to show as 1 rather than 0.
        EXPECT_STREQ(e.what(), "Proxy Agent не запустился за 1 секунд.");
    }
    auto pid = std::stol(test::read_file(runtime_dir("p4") / "pid"));
    // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody
    // has waited for still exists, so the launcher must have reaped it as well.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the agent must not outlive a failed start";
}

TEST_F(ExternalIpTest, JsonEndpointIsAskedForJsonWithTheCheckersName) {
    text_status_ = 503;  // so the address can only be the JSON service's
    auto result = launch::test_profile_proxy(profile("t1"), data_.path() / "profiles/t1");
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.external_ip, "198.51.100.20");
    // The fixture joins the User-Agent header and the format query parameter with a space, so one
    // comparison covers both.
    EXPECT_EQ(json_agent_, "BexlorBrowser-Preflight/0.4 json");
    EXPECT_TRUE(result.error.empty());
}

TEST_F(ExternalIpTest, EmptyJsonAddressFallsBackToTheTextEndpoint) {
    json_answer_ = R"({"ip": ""})";
    // The trailing newline must be gone from the reported address, and the value differs from the
    // fixture's default.
    text_answer_ = "203.0.113.7\n";
    auto result = launch::test_profile_proxy(profile("t2"), data_.path() / "profiles/t2");
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.external_ip, "203.0.113.7");
}

TEST_F(ExternalIpTest, BothServicesFailingThroughAWorkingProxySayTheProxyWorksAndLogTheDetail) {
    // Traffic still passes through the upstream and only the answers are useless, so the message
    // must not blame the proxy.
    json_answer_ = "not json";
    text_status_ = 503;
    auto result = launch::test_profile_proxy(profile("t3"), data_.path() / "profiles/t3");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.external_ip.empty());
    EXPECT_GE(result.latency_ms, 0);
    EXPECT_EQ(result.error, "Прокси работает, но сервис проверки IP не сообщил адрес.");
}

// Which hop failed is said in words: Tovane Browser to its agent, the agent to the upstream,
// the upstream onwards to the IP-echo services.
TEST_F(ExternalIpTest, TheHopThatFailedIsNamed) {
    try {
        // Nothing listens on a port that was just free, so the failure belongs to the first hop,
        // before any upstream is involved.
        launch::fetch_external_ip(test::free_loopback_port(), 3s);
        ADD_FAILURE() << "no agent, yet an address";
    } catch (const launch::LaunchError& error) {
        EXPECT_STREQ(error.what(), "Tovane Browser не смог подключиться к своему прокси-агенту.");
    }
    // The upstream works, but nothing listens where the services are.
    const std::string nowhere = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    // Each entry reads host:port:address:port and replaces the fixture's route to its echo
    // servers. Both names are diverted, because an answer from either service would be enough for
    // the check to succeed.
    platform::testing::set_http_test_routing({{"api.ipify.org:443:" + nowhere, "ifconfig.me:443:" + nowhere},
                                              certs_.ca_cert.string()});
    auto result = launch::test_profile_proxy(profile("hop"), data_.path() / "profiles/hop");
    EXPECT_EQ(result.error, "Прокси работает, но не смог открыть сервис проверки IP.");
    try {
        launch::StartedAgent agent = launch::start_proxy_agent(profile("hop"), data_.path() / "profiles/hop");
        // The agent has started by now, so this failure concerns the path beyond it. EXPECT_THROW
        // catches the error, which lets the stop below still run.
        EXPECT_THROW(launch::prove_upstream(agent.port, 3s), launch::LaunchError);
        launch::stop_proxy_agent(&agent.process);
    } catch (const launch::LaunchError& error) {
        ADD_FAILURE() << error.what();
    }
}

TEST_F(ExternalIpTest, WrongUpstreamPasswordIsSaidInOneSentence) {
    auto result = launch::test_profile_proxy(profile("t4", "wrong"), data_.path() / "profiles/t4");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Прокси отклонил логин или пароль.");
}

// libcurl honours NO_PROXY even for a proxy set in code; the check must still go through the
// agent, or it reports the machine's own address and passes a dead proxy.
TEST_F(ExternalIpTest, ProxyVariablesOfTheEnvironmentNeverTakeTheCheckAroundTheAgent) {
    // The star exempts every host from proxying, the second value names just the two services, and
    // the pair covers both spellings of the variable.
    const std::pair<const char*, const char*> environments[] = {{"NO_PROXY", "*"},
                                                                {"no_proxy", "api.ipify.org,ifconfig.me"}};
    // The fixture routes api.ipify.org:443 to this address, so this is the target the upstream
    // logs when the check passes through it.
    const std::string echo_target = "127.0.0.1:" + std::to_string(json_port_);
    for (const auto& [name, value] : environments) {
        SCOPED_TRACE(name);
        test::ScopedEnv env(name, value);
        auto result = launch::test_profile_proxy(profile("np"), data_.path() / "profiles/np");
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_NE(test::read_file(upstream_log_).find(echo_target), std::string::npos) << "the upstream saw nothing";
    }
    // The echo servers keep running, so with the upstream gone a success could only come from a
    // direct connection. Resetting the optional keeps TearDown from killing and waiting for the
    // process again.
    upstream_->kill();
    upstream_->wait(5s);
    upstream_.reset();
    for (const auto& [name, value] : environments) {
        SCOPED_TRACE(name);
        test::ScopedEnv env(name, value);
        auto result = launch::test_profile_proxy(profile("np"), data_.path() / "profiles/np");
        EXPECT_FALSE(result.ok) << "a dead upstream passed the check with " << result.external_ip;
    }
}

}  // namespace
