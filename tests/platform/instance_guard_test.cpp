// The single-instance guard between real processes: a named mutex on Windows (run under Wine),
// a lock file elsewhere. The installer relies on the Windows name, so a second process must see
// the guard exactly while a first one holds it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/process.h"
#include "platform/utf8_path.h"
#include "platform/windows_instance.h"
#include "../support/wait_until.h"

namespace bexlor::app {
namespace {

namespace fs = std::filesystem;
using bexlor::platform::path_to_utf8;
using platform::Process;

constexpr int GOT_GUARD = 0;
constexpr int OTHER_INSTANCE = 1;

// Where the lock goes without a private runtime directory; the probes read the same variable.
fs::path lock_folder() {
    const char* root = std::getenv("BEXLOR_DATA_DIR");
    return root != nullptr ? fs::path(root) : fs::current_path();
}

fs::path probe_program() {
#ifdef _WIN32
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path() / "instance_probe.exe";
#else
    return fs::path(BEXLOR_BIN_DIR) / "instance_probe";
#endif
}

// Names of our own, so a test never meets a running program or another test run.
std::string fresh_name() {
    std::random_device random;
    return "BexlorTest.Instance." + std::to_string(random()) + std::to_string(random());
}

int probe(const std::string& name) {
    Process child = Process::start({path_to_utf8(probe_program()), name});
    return child.wait(std::chrono::seconds(30));
}

// A second process that takes the guard and keeps it until killed.
class HoldingProcess {
public:
    explicit HoldingProcess(const std::string& name)
        : ready_(fs::temp_directory_path() / (name + ".ready")),
          child_(Process::start({path_to_utf8(probe_program()), name, "--hold", path_to_utf8(ready_)})) {
        test::wait_until([&] { return fs::exists(ready_) || child_.poll(); }, std::chrono::seconds(20));
    }
    ~HoldingProcess() {
        if (!child_.poll()) {
            child_.kill();
            child_.wait(std::chrono::seconds(10));
        }
        std::error_code ignored;
        fs::remove(ready_, ignored);
    }
    bool holds() { return fs::exists(ready_) && !child_.poll(); }
    void end() {
        child_.kill();
        child_.wait(std::chrono::seconds(10));
    }

private:
    fs::path ready_;
    Process child_;
};

TEST(InstanceGuard, SecondProcessSeesTheGuardOnlyWhileItIsHeld) {
    const std::string name = fresh_name();
    ApplicationMutex guard(lock_folder(), name);
    ASSERT_TRUE(guard.acquire());
    EXPECT_TRUE(guard.acquire()) << "holding it already counts as the only instance";
    EXPECT_EQ(probe(name), OTHER_INSTANCE);
    EXPECT_EQ(probe(fresh_name()), GOT_GUARD) << "another name is another program";

    guard.close();
    guard.close();  // closing twice is harmless
    EXPECT_EQ(probe(name), GOT_GUARD);
}

TEST(InstanceGuard, GuardOfAnotherProcessEndsWithThatProcess) {
    const std::string name = fresh_name();
    HoldingProcess first(name);
    ASSERT_TRUE(first.holds());
    {
        ApplicationMutex second(lock_folder(), name);
        EXPECT_FALSE(second.acquire());
        EXPECT_FALSE(second.acquire()) << "a refused guard is not kept";
    }
    first.end();  // killed, not closed: the system releases the guard with the process
    ApplicationMutex third(lock_folder(), name);
    EXPECT_TRUE(third.acquire());
}

}  // namespace
}  // namespace bexlor::app
