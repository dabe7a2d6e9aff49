// The Windows implementations of the platform facilities, run as a Windows program (Wine).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <thread>

#include "../winshell/win_test_support.h"
#include "platform/base64.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/win_text.h"
#include "proxy/idna.h"
#include "platform/utf8_path.h"

namespace bexlor::platform {
namespace {

namespace fs = std::filesystem;
using bexlor::platform::path_to_utf8;

// Arguments that simple quoting gets wrong, shared by the parser test and the child process test.
// A backslash before a closing quote must be doubled: an argument ending in a space-containing
// text and one backslash needs two before the quote, or the parser takes the quote as part of the
// text. No entry holds a newline, because the child writes one argument per line.
const std::vector<std::string> TRICKY = {
    "plain", "with space", "", "tab\there", "quote\"inside", "back\\slash", "trailing\\", "trailing space\\",
    "\\\\server\\share", "two\\\\\"quotes\"", "Профиль «Рабочий»", "--user-data-dir=C:\\Users\\Anna Maria\\x",
};

TEST(WindowsCommandLine, QuotingRoundTripsThroughTheSystemParser) {
    // The program path comes first because the system parser reads the first item by simpler rules
    // than the rest. Its space means it needs quotes as well.
    std::vector<std::wstring> wide{L"C:\\Program Files\\x\\prog.exe"};
    for (const auto& arg : TRICKY) wide.push_back(win::to_wide(arg));
    std::wstring line = win::quote_command_line(wide);
    int count = 0;
    // The array and its strings are one block, which a single LocalFree releases.
    LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    // The counts must agree before the loop, which uses the parsed count to index the expected
    // list.
    ASSERT_EQ(count, static_cast<int>(wide.size())) << win::to_utf8(line);
    for (int i = 0; i < count; ++i) EXPECT_EQ(std::wstring(parsed[i]), wide[static_cast<std::size_t>(i)]);
    ::LocalFree(parsed);
}

TEST(WindowsProcess, ChildGetsExactlyItsArgumentsAndEnvironment) {
    wintest::TempFolder temp;
    fs::path out = temp.path() / "argv.txt";
    // The first argument tells argv_echo where to write; the ones after it are what it writes
    // down.
    std::vector<std::string> argv{path_to_utf8(wintest::own_directory() / "argv_echo.exe"), path_to_utf8(out)};
    argv.insert(argv.end(), TRICKY.begin(), TRICKY.end());
    ProcessOptions options;
    // Cyrillic text shows that the value survives the way from UTF-8 to the system's wide strings
    // and back.
    options.extra_environment["BEXLOR_ECHO"] = "значение";
    options.no_window = true;
    options.new_process_group = true;
    options.working_directory = temp.path();
    auto process = Process::start(argv, options);
    EXPECT_GT(process.pid(), 0);
    EXPECT_EQ(process.wait(std::chrono::seconds(30)), 0);
    std::string expected;
    for (const auto& arg : TRICKY) expected += arg + "\n";
    // One line per argument, so the empty one appears as an empty line, followed by the variable.
    EXPECT_EQ(wintest::read_text(out), expected + "BEXLOR_ECHO=значение\n");
}

TEST(WindowsProcess, ExitCodesTimeOutsAndTermination) {
    auto exits = Process::start({"cmd", "/c", "exit", "7"});
    EXPECT_EQ(exits.wait(std::chrono::seconds(30)), 7);
    EXPECT_EQ(exits.poll(), 7);

    wintest::TempFolder temp;
    auto sleeper = Process::start({path_to_utf8(wintest::own_directory() / "argv_echo.exe"), "--sleep", "60000"});
    // As on other systems, a wait that runs out leaves the child running, which the poll below
    // confirms.
    EXPECT_THROW(sleeper.wait(std::chrono::milliseconds(200)), ProcessTimeout);
    EXPECT_FALSE(sleeper.poll());
    sleeper.terminate();
    // Windows has no signals, so a terminated child reports the plain exit code 1 and not 128 plus
    // a number.
    EXPECT_EQ(sleeper.wait(std::chrono::seconds(30)), 1);

    EXPECT_THROW(Process::start({path_to_utf8(temp.path() / "missing.exe")}), ProcessError);
}

TEST(WindowsProcess, ChildInheritsNoHandleBeyondTheStandardOnes) {
    // The TRUE marks the event as inheritable, so only the way the child is started can keep it
    // out.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid());
    // An inherited handle has the same value in the child, so passing the number as text is enough
    // for the probe to look for it.
    std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
    std::string probe = path_to_utf8(wintest::own_directory() / "argv_echo.exe");
    // The probe exits with 11 when the handle is missing and with 10 when it has it.
    EXPECT_EQ(Process::start({probe, "--probe-handle", value}).wait(std::chrono::seconds(30)), 11);

    // The probe itself tells an inherited handle from a missing one.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring line = win::to_wide("\"" + probe + "\" --probe-handle " + value);
    // The control case: the fifth argument, TRUE, lets the child inherit handles, so the same
    // probe must find the event. Without it, a probe that answered 11 every time would go
    // unnoticed. CreateProcessW may write into the command line, which is why it gets a modifiable
    // buffer.
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info));
    win::UniqueHandle process(info.hProcess), thread(info.hThread);
    ::WaitForSingleObject(info.hProcess, 30000);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, 10u);
}

TEST(WindowsProcess, StandardOutputCanGoToAFile) {
    wintest::TempFolder temp;
    fs::path out = temp.path() / "out.txt";
    wintest::write_icon(out);  // something to truncate
    ProcessOptions options;
    options.std_out_file = out;
    EXPECT_EQ(Process::start({"cmd", "/c", "echo hello"}, options).wait(std::chrono::seconds(30)), 0);
    // The exact comparison would show any rest of the earlier content. cmd ends its line with a
    // carriage return and a newline.
    EXPECT_EQ(wintest::read_text(out), "hello\r\n");
}

TEST(WindowsProcess, FindsProgramsThroughPathAndPathExt) {
    // The name has no extension, so the search has to supply .exe itself.
    auto cmd = find_executable("cmd");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(win::to_utf8(cmd->filename().wstring()).size(), 7u);  // cmd.exe in whatever case
    EXPECT_TRUE(find_executable("cmd.exe"));
    EXPECT_FALSE(find_executable("no-such-program-here"));
}

TEST(WindowsDataProtection, SealsForTheUserAndNeedsTheSameEntropy) {
    // Control bytes and Cyrillic letters show that the secret is treated as bytes and comes back
    // unchanged.
    const std::string secret = "refresh-token \x01\x02 секрет";
    std::string blob = seal_for_user(secret, "entropy-one");
    EXPECT_EQ(blob.find("refresh-token"), std::string::npos);
    EXPECT_EQ(unseal_for_user(blob, "entropy-one"), secret);
    // Different entropy gives an empty result and no exception, just as the damaged and empty
    // blobs do below.
    EXPECT_EQ(unseal_for_user(blob, "entropy-two"), std::nullopt);
    std::string damaged = blob;
    // Flips a single bit in the middle of the blob, which is enough for unsealing to be refused.
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_EQ(unseal_for_user(damaged, "entropy-one"), std::nullopt);
    EXPECT_EQ(unseal_for_user("", "entropy-one"), std::nullopt);
}

TEST(WindowsSockets, LoopbackListenConnectAndTimeOuts) {
    Socket listener = Socket::listen_loopback(8);
    int port = listener.local_port();
    EXPECT_GT(port, 0);
    // With nobody connecting, accept returns an empty result when its time is up; it does not
    // throw.
    EXPECT_FALSE(listener.accept(std::chrono::milliseconds(50)));
    // The system completes the connection from the listener's backlog, so one thread can connect
    // first and accept afterwards.
    Socket client = Socket::connect("127.0.0.1", port, std::chrono::seconds(5));
    auto server = listener.accept(std::chrono::seconds(5));
    ASSERT_TRUE(server);
    client.send_all("hello");
    char buffer[16] = {};
    EXPECT_EQ(server->receive(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    server->set_timeout(std::chrono::milliseconds(100));
    // Unlike accept, a receive that runs out of time throws. Its return value of 0 is kept for the
    // peer's end of stream.
    try {
        server->receive(buffer, sizeof buffer);
        FAIL() << "no time-out";
    } catch (const SocketError& error) {
        EXPECT_TRUE(error.timed_out()) << error.what();
    }
    auto ready = wait_readable(client, *server, std::chrono::milliseconds(50));
    EXPECT_FALSE(ready.first_readable || ready.second_readable);
    // The end of the client's stream makes the server side readable although no data is left, and
    // the receive below then returns 0.
    client.shutdown_both();
    ready = wait_readable(client, *server, std::chrono::seconds(5));
    EXPECT_TRUE(ready.second_readable);
    server->set_timeout(std::nullopt);
    EXPECT_EQ(server->receive(buffer, sizeof buffer), 0u);

    // Listening and closing again yields a port number on which nothing answers, so the connect
    // must fail.
    Socket closed = Socket::listen_loopback(1);
    int dead_port = closed.local_port();
    closed.close();
    EXPECT_THROW(Socket::connect("127.0.0.1", dead_port, std::chrono::seconds(5)), SocketError);
}

TEST(WindowsText, Base64AndInternationalHostNames) {
    EXPECT_EQ(base64_encode("user:p@ss:word"), "dXNlcjpwQHNzOndvcmQ=");
    EXPECT_EQ(base64_encode(""), "");
    // Two bytes fill three of the four output characters, and one equals sign pads the rest.
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(proxy::host_to_ascii("example.com"), "example.com");
    // Each label is converted on its own and gets its own xn-- prefix; the dot stays, and plain
    // ASCII names pass through as they are.
    EXPECT_EQ(proxy::host_to_ascii("пример.рф"), "xn--e1afmkfd.xn--p1ai");
}

}  // namespace
}  // namespace bexlor::platform
