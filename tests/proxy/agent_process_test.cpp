// The agent executable: its command line, configuration and ready files, signals and log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "proxy_test_support.h"
#include "wait_until.h"

using namespace bexlor::proxy_test;
namespace fs = std::filesystem;

namespace {

// Starts the agent executable as a separate process and judges it from outside, by its exit
// status, the files it leaves, its log and its sockets. Tests that need a serving agent build an
// `AgentProcess` and talk to its port, and those that expect the start to fail go through
// `run_agent`. The fixture supplies a temporary directory and a scripted SOCKS5 upstream, so
// traffic stays on loopback. The last two tests put shells around the agent, as fake browsers or
// as its starter, and follow processes through pid files.
constexpr const char* PASSWORD = "Pa55-w0rd-secret";

/// Runs the agent with `args` and returns its exit status (bounded wait).
int run_agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{agent_program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    bexlor::platform::ProcessOptions options;
    options.std_err = bexlor::platform::StdStream::Discard;
    // Meant for starts that should fail. With a usable configuration the agent would go on
    // serving, and the bound keeps such a surprise from hanging the test.
    return bexlor::platform::Process::start(argv, options).wait(20s);
}

class AgentProcessTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the upstream is gone before the directory is.
    bexlor::test::TempDir dir_;
    ScriptedServer upstream_{[](Socket& s) {
        serve_socks5_connect(s);
        // Speaks first, right after the handshake, so a client sees these bytes directly behind
        // the 200 head.
        s.send_all("hello");
    }};
};

TEST_F(AgentProcessTest, ServesUntilSigtermThenCleansUp) {
    // This text is not JSON. If the ready file still held it, the parse below would throw.
    bexlor::test::write_file(dir_ / "agent.ready.json", "left over");
    // Port as a string of digits; credentials that must never reach the log.
    std::string config = "{\n  \"scheme\": \"socks5\",\n  \"host\": \"127.0.0.1\",\n  \"port\": \"" +
                         std::to_string(upstream_.port()) + "\",\n  \"username\": \"ürsula\",\n  \"password\": \"" +
                         PASSWORD + "\",\n  \"extra\": true\n}";
    // The configuration also carries a non-ASCII user name and an unknown key, and neither may
    // stop the start.
    AgentProcess agent(dir_.path(), config);

    // The configuration holds the password, so it must be gone from disk by the time the agent is
    // ready.
    EXPECT_FALSE(fs::exists(agent.config_path));
    std::string ready_text = bexlor::test::read_file(agent.ready_path);
    // `ordered_json` keeps the keys as they stand in the file, so the comparison below checks
    // their order too; plain `json` would sort them.
    auto ready = nlohmann::ordered_json::parse(ready_text);
    std::vector<std::string> keys;
    for (auto& [key, value] : ready.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "listen_host", "listen_port", "upstream_scheme",
                                              "upstream_host", "upstream_port", "pid"}));
    // Writing the parsed value again must give the same bytes, which pins the two-space indent and
    // rules out a trailing newline.
    EXPECT_EQ(ready_text, ready.dump(2));
    EXPECT_EQ(ready["status"], "ready");
    EXPECT_EQ(ready["listen_host"], "127.0.0.1");
    EXPECT_EQ(ready["upstream_scheme"], "socks5");
    EXPECT_EQ(ready["upstream_port"], upstream_.port());
    EXPECT_EQ(ready["pid"], agent.pid());

    // The upstream here takes no authentication; the agent still offers it.
    EXPECT_EQ(exchange(agent.port(), "CONNECT 127.0.0.1:7 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 Connection Established\r\nProxy-Agent: BexlorBridge/1.0\r\n\r\nhello");

    agent.process().terminate();
    // Status 0 means the agent handled the signal. A process ended by a signal is reported as 128
    // plus its number, as the browser test below shows with 128 + 9, so an unhandled SIGTERM would
    // give 143.
    EXPECT_EQ(agent.process().wait(10s), 0);
    EXPECT_FALSE(fs::exists(agent.ready_path));
    EXPECT_THROW(connect_local(agent.port()), bexlor::platform::SocketError);

    std::string log = bexlor::test::read_file(agent.log_path);
    // The closing newline matters: without it an upstream port of 4000 would also match a line
    // ending in 40001.
    std::size_t ready_line = log.find(" INFO root agent_ready listen=127.0.0.1:" + std::to_string(agent.port()) +
                                      " upstream=socks5://127.0.0.1:" + std::to_string(upstream_.port()) + "\n");
    std::size_t stopped_line = log.find(" INFO root agent_stopped\n");
    EXPECT_NE(ready_line, std::string::npos) << log;
    EXPECT_NE(stopped_line, std::string::npos) << log;
    EXPECT_LT(ready_line, stopped_line);
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
}

TEST_F(AgentProcessTest, ConfigWithoutCredentialsGivesAnUnauthenticatedUpstream) {
    std::promise<std::string> greeting;
    // A promise takes one value, so this script suits a single connection. It is declared before
    // the server because the script writes to it.
    ScriptedServer upstream([&](Socket& s) { greeting.set_value(serve_socks5_connect(s).greeting); });
    AgentProcess agent(dir_.path(), "{\"scheme\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": " +
                                        std::to_string(upstream.port()) + "}");
    Socket browser = connect_local(agent.port());
    browser.send_all("CONNECT 127.0.0.1:7 HTTP/1.1\r\n\r\n");
    // Version 5, one method, method 0 (no authentication). The explicit length keeps the final
    // zero byte, where a plain literal would end after two bytes.
    EXPECT_EQ(greeting.get_future().get(), std::string("\x05\x01\x00", 3));
}

TEST_F(AgentProcessTest, BadCommandLineExits2WithoutCreatingFiles) {
    // The configuration itself is good, so exit status 2 can come only from the command line.
    bexlor::test::write_file(dir_ / "c.json", agent_config("socks5", upstream_.port()));
    const std::string c = (dir_ / "c.json").string(), r = (dir_ / "r.json").string(), l = (dir_ / "logs/a.log").string();
    // In turn: no log file, no ready file, an option without its value, an unknown option, and a
    // stray argument.
    const std::vector<std::vector<std::string>> bad = {
        {"--config", c, "--ready-file", r},
        {"--config", c, "--log-file", l},
        {"--config", c, "--ready-file", r, "--log-file"},
        {"--config", c, "--ready-file", r, "--log-file", l, "--verbose"},
        {"--config", c, "--ready-file", r, "--log-file", l, "stray"},
    };
    for (const auto& args : bad) {
        EXPECT_EQ(run_agent(args), 2) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(fs::exists(dir_ / "r.json"));
    // The log's directory does not exist beforehand, so its absence shows that the arguments were
    // refused before the log was set up.
    EXPECT_FALSE(fs::exists(dir_ / "logs"));
    // A refused command line leaves the configuration alone, unlike a refused configuration in the
    // next test.
    EXPECT_TRUE(fs::exists(dir_ / "c.json"));
}

TEST_F(AgentProcessTest, BadConfigurationExits1AndIsDeletedAnyway) {
    const std::string port = std::to_string(upstream_.port());
    // Text that is not JSON, JSON that is not an object, a missing scheme, host or port, then
    // ports that are not whole numbers or exceed 65535.
    const std::vector<std::string> configs = {
        "not json {",
        "[1, 2]",
        "{\"host\": \"127.0.0.1\", \"port\": " + port + "}",
        "{\"scheme\": \"socks5\", \"port\": " + port + "}",
        "{\"scheme\": \"socks5\", \"host\": \"127.0.0.1\"}",
        "{\"scheme\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": \"12a\"}",
        "{\"scheme\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 1.5}",
        "{\"scheme\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 70000}",
    };
    for (const std::string& config : configs) {
        // Written anew on each turn, since the agent deletes it even when it cannot use it.
        bexlor::test::write_file(dir_ / "c.json", config);
        // Uses the `--name=value` spelling; the other tests pass name and value as separate
        // arguments.
        EXPECT_EQ(run_agent({"--config=" + (dir_ / "c.json").string(), "--ready-file=" + (dir_ / "r.json").string(),
                             "--log-file=" + (dir_ / "a.log").string()}),
                  1)
            << config;
        EXPECT_FALSE(fs::exists(dir_ / "c.json")) << config;
        EXPECT_FALSE(fs::exists(dir_ / "r.json")) << config;
    }
    EXPECT_EQ(run_agent({"--config", (dir_ / "missing.json").string(), "--ready-file", (dir_ / "r.json").string(),
                         "--log-file", (dir_ / "a.log").string()}),
              1);
    // Nothing logged for a configuration failure.
    EXPECT_EQ(bexlor::test::read_file(dir_ / "a.log"), "");
}

TEST_F(AgentProcessTest, UnwritableReadyFileIsAgentFailedExit1) {
    bexlor::test::write_file(dir_ / "c.json", agent_config("socks5", upstream_.port(), "u", PASSWORD));
    // The configuration and log path are usable, so the start gets as far as the ready file, whose
    // directory does not exist.
    EXPECT_EQ(run_agent({"--config", (dir_ / "c.json").string(), "--ready-file", (dir_ / "no/such/dir/r.json").string(),
                         "--log-file", (dir_ / "a.log").string()}),
              1);
    std::string log = bexlor::test::read_file(dir_ / "a.log");
    EXPECT_NE(log.find(" ERROR root agent_failed\n"), std::string::npos) << log;
    // The stop line is logged after a failed start as well.
    EXPECT_NE(log.find(" INFO root agent_stopped\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
}

/// True once process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool has_ended(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads like `412 (sh) Z 1 ...`. The name may itself contain spaces or parentheses,
    // so the search runs from the end: here the last `)` is at index 7 and the state at 9.
    const std::size_t state = line.rfind(')') + 2;
    return state < line.size() && (line[state] == 'Z' || line[state] == 'X');
}

// The agent's port is the browser's only way out: no browser pointed at it may outlive it, and its
// helpers (the process group, children) go with it. A process pointed at another port stays.
TEST_F(AgentProcessTest, EndsTheBrowsersPointedAtItsPortBeforeItStops) {
    AgentProcess agent(dir_.path(), agent_config("socks5", upstream_.port(), "u", PASSWORD));
    const auto fake_browser = [&](int port, const fs::path& child_pid_file) {
        bexlor::platform::ProcessOptions options;
        options.new_process_group = true;
        // Arguments after the `-c` script become `$0`, `$1` and so on. The pid file is `$0`; the
        // proxy option is not used by the script and only has to appear on the process's command
        // line.
        return bexlor::platform::Process::start({"/bin/sh", "-c", "sleep 60 & echo $! >\"$0\"; wait",
                                                 child_pid_file.string(),
                                                 "--proxy-server=http://127.0.0.1:" + std::to_string(port)},
                                                options);
    };
    auto browser = fake_browser(agent.port(), dir_ / "helper.pid");
    auto other = fake_browser(agent.port() + 1, dir_ / "other-helper.pid");
    // The shell creates the file before `echo` fills it, so existing is not enough and the content
    // is awaited too.
    ASSERT_TRUE(bexlor::test::wait_until(
        [&] { return fs::exists(dir_ / "helper.pid") && !bexlor::test::read_file(dir_ / "helper.pid").empty(); }, 10s));
    const long helper = std::stol(bexlor::test::read_file(dir_ / "helper.pid"));

    agent.process().terminate();
    EXPECT_EQ(agent.process().wait(10s), 0);
    EXPECT_EQ(browser.wait(5s), 128 + 9);  // ended at once (SIGKILL): it must not go on alone
    EXPECT_TRUE(has_ended(helper));
    // No exit status yet means it is still running.
    EXPECT_FALSE(other.poll().has_value());
    other.kill();
    other.wait(5s);
}

// A starter killed outright (a crash, SIGKILL) leaves no agent serving with its password.
TEST_F(AgentProcessTest, EndsWhenTheProgramThatStartedItIsKilled) {
    bexlor::test::write_file(dir_ / "c.json", agent_config("socks5", upstream_.port(), "u", PASSWORD));
    const fs::path ready = dir_ / "r.json", log = dir_ / "a.log", pid_file = dir_ / "agent.pid";
    bexlor::platform::ProcessOptions options;
    options.std_err = bexlor::platform::StdStream::Discard;
    auto parent = bexlor::platform::Process::start(
        {"/bin/sh", "-c", "\"$0\" --config \"$1\" --ready-file \"$2\" --log-file \"$3\" & echo $! >\"$4\"; wait",
         agent_program().string(), (dir_ / "c.json").string(), ready.string(), log.string(), pid_file.string()},
        options);
    ASSERT_TRUE(bexlor::test::wait_until([&] { return fs::exists(ready); }, 10s));
    const long agent_pid = std::stol(bexlor::test::read_file(pid_file));
    // Without this, an agent that had died early would pass the check after the kill.
    ASSERT_FALSE(has_ended(agent_pid));

    parent.kill();
    parent.wait(5s);
    EXPECT_TRUE(bexlor::test::wait_until([&] { return has_ended(agent_pid); }, 5s));
    // The stop line and the removed ready file show an orderly shutdown, though the starter had no
    // chance to ask for one.
    EXPECT_NE(bexlor::test::read_file(log).find(" INFO root agent_stopped\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(ready));
}

}  // namespace
