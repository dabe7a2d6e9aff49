/*
 * Checks Process and ControlChannel with real children, mostly short sh scripts that report
 * through their exit status or through files in a temporary working directory. The argument and
 * descriptor tests wait for the child before reading its file, because only then has the script
 * finished writing. Children that would sleep for 30 seconds are ended by the test itself and then
 * waited for. The control channel test also talks to its child over a pair of descriptors and is
 * built on Linux only.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "wait_until.h"

using namespace bexlor::platform;
using namespace std::chrono_literals;

namespace {

Process sh(const std::string& script, ProcessOptions options = {}) {
    return Process::start({"sh", "-c", script}, options);
}

TEST(Process, ReportsExitStatusAndSignals) {
    EXPECT_EQ(sh("exit 3").wait(5s), 3);
    // With exec the sleep replaces the shell, so the signal hits the sleeping process itself and
    // leaves no orphan behind.
    auto sleeper = sh("exec sleep 30");
    EXPECT_FALSE(sleeper.poll().has_value());
    // Running out of time throws but leaves the child alive, so it can still be killed and waited
    // for below.
    EXPECT_THROW(sleeper.wait(50ms), ProcessTimeout);
    sleeper.kill();
    // Death by a signal is reported as the shell does it: SIGKILL is 9, so the result is 137.
    EXPECT_EQ(sleeper.wait(5s), 128 + SIGKILL);
    EXPECT_EQ(sleeper.poll(), 128 + SIGKILL);
    sleeper.terminate();  // already reaped: must not signal anyone
}

TEST(Process, MissingProgramFailsToStart) {
    EXPECT_THROW(Process::start({"/nonexistent/program"}), ProcessError);
    EXPECT_THROW(Process::start({}), ProcessError);
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
    bexlor::test::TempDir dir;
    ProcessOptions options;
    options.working_directory = dir.path();
    options.extra_environment["BEXLOR_TEST_VALUE"] = "a b";
    // The second sh becomes $0, which makes the awkward string $1. printf repeats its format for
    // each argument, so three values come out, each followed by a bar. Had a shell parsed the
    // string, the backticks and $HOME would have been expanded.
    auto p = Process::start({"sh", "-c", "printf '%s|' \"$1\" \"$BEXLOR_TEST_VALUE\" \"$(pwd)\" > out", "sh",
                             "x; rm -rf / `id` $HOME"},
                            options);
    ASSERT_EQ(p.wait(5s), 0);
    EXPECT_EQ(bexlor::test::read_file(dir / "out"),
              "x; rm -rf / `id` $HOME|a b|" + dir.path().string() + "|");
}

TEST(Process, ChildInheritsNoDescriptorsBeyondTheStandardOnes) {
    bexlor::test::TempDir dir;
    // Deliberately without O_CLOEXEC, and high enough not to collide with ls's own descriptors.
    bexlor::platform::UniqueFd opened(::open("/dev/null", O_RDONLY));
    ASSERT_GE(opened.get(), 0);
    // dup2 never copies the close-on-exec flag, so 57 would survive into the child unless the
    // start closes it.
    const bexlor::platform::UniqueFd leaked(::dup2(opened.get(), 57));
    opened.close();
    ASSERT_EQ(leaked.get(), 57);
    ProcessOptions options;
    options.working_directory = dir.path();
    auto p = sh("ls /proc/self/fd > fds", options);
    ASSERT_EQ(p.wait(5s), 0);
    auto fds = bexlor::test::read_file(dir / "fds");
    EXPECT_EQ(fds.find(std::to_string(leaked.get()) + "\n"), std::string::npos) << fds;
}

#ifdef __linux__
TEST(Process, ControlChannelIsTheChildsDescriptors3And4AndEndsWithIt) {
    bexlor::test::TempDir dir;
    // Not close-on-exec: only the start's own closing keeps it from the child.
    const bexlor::platform::UniqueFd leaked(::dup2(STDERR_FILENO, 58));
    ASSERT_EQ(leaked.get(), 58);
    ControlChannel channel;
    ProcessOptions options;
    options.working_directory = dir.path();
    // The start fills the channel through this pointer, so the object must exist before the call.
    options.control_channel = &channel;
    // The child answers what it reads on 3 on 4, and lists which descriptors it holds.
    auto p = sh("for n in 3 4 5 6 7 58; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; done > fds;"
                "printf 'got:%s' \"$(head -c 4 <&3)\" >&4",
                options);
    ASSERT_TRUE(channel.valid());
    // Exactly the four bytes that head -c 4 waits for, so the child goes on without needing an end
    // of input.
    channel.send_all("ping");
    // The loop below ends when receive returns 0, which happens once the child exits and its end
    // of the channel closes.
    std::string answer;
    char buffer[64];
    while (const std::size_t got = channel.receive(buffer, sizeof buffer)) answer.append(buffer, got);
    EXPECT_EQ(answer, "got:ping");
    EXPECT_EQ(p.wait(5s), 0);
    EXPECT_EQ(bexlor::test::read_file(dir / "fds"), "3 4 ");
    EXPECT_THROW(channel.send_all("late"), ProcessError);

    // Another child started meanwhile gets nothing of it.
    ControlChannel second;
    options.control_channel = &second;
    auto reader = sh("exec sleep 30", options);
    ProcessOptions without;
    without.working_directory = dir.path();
    // The explicit exit 0 is needed because the last test in the loop fails for an absent
    // descriptor, which would otherwise become the script's status.
    auto plain = sh("for n in 3 4 5 6 7; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; done > plain; exit 0", without);
    EXPECT_EQ(plain.wait(5s), 0);
    EXPECT_EQ(bexlor::test::read_file(dir / "plain"), "");
    // Shutting our end down wakes a waiting receive while the child still runs.
    std::thread waiting([&] { EXPECT_EQ(second.receive(buffer, sizeof buffer), 0u); });
    // Gives the thread time to block in receive, so that the shutdown wakes a waiting call.
    std::this_thread::sleep_for(50ms);
    second.shut_down();
    waiting.join();
    reader.kill();
    reader.wait(5s);
}
#endif

TEST(Process, GroupTerminationEndsGrandchildren) {
    bexlor::test::TempDir dir;
    ProcessOptions options;
    options.new_process_group = true;
    options.working_directory = dir.path();
    // $! is the sleep's process ID. The shell then waits, so both are alive in the same group when
    // terminate is called.
    auto p = sh("sleep 30 & echo $! > child; wait", options);
    ASSERT_TRUE(bexlor::test::wait_until([&] { return std::filesystem::exists(dir / "child"); }, 2s));
    // The redirection creates the file before echo writes into it, so existence alone does not
    // mean the number is there.
    std::this_thread::sleep_for(20ms);
    auto child = std::stol(bexlor::test::read_file(dir / "child"));
    p.terminate();
    p.wait(5s);
    // Signal 0 delivers nothing and only asks whether the process exists. It is polled because an
    // ended grandchild still counts until it has been reaped.
    const bool gone = bexlor::test::wait_until([&] { return ::kill(static_cast<pid_t>(child), 0) != 0; }, 2s);
    EXPECT_TRUE(gone) << "grandchild " << child << " outlived its group";
}

}  // namespace
