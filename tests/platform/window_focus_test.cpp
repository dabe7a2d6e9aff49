// Finding and raising a process's window through a real window manager on a virtual display.
#include "platform/window_focus.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"
#include "test_support.h"
#include "wait_until.h"
#include "window_manager.h"
#include "xvfb_display.h"

namespace bexlor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window the window manager names as active, 0 for none.
std::uint32_t active_window() { return test::window_property(XCB_NONE, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW); }

class WindowFocusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
    }
    void TearDown() override {
        // A polite stop: the clients' shells take their clients along.
        for (auto* each : {&second_, &first_}) {
            if (*each) test::end_process(**each, true);
        }
    }

    // A client started through a shell, so that the window belongs to a child of the process
    // the caller knows, as a browser's does.
    platform::Process start_client(const fs::path& id_file) {
        const std::string client = (fs::path(CLIENT_DIR) / "x11_window_client").string();
        platform::ProcessOptions quiet;
        quiet.std_out = platform::StdStream::Discard;
        quiet.std_err = platform::StdStream::Discard;
        return platform::Process::start(
            {"sh", "-c", "\"$0\" \"$1\" & child=$!; trap 'kill $child' TERM; wait", client, id_file.string()}, quiet);
    }
    static std::uint32_t window_id(const fs::path& id_file) {
        std::uint32_t id = 0;
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(id_file) && fs::file_size(id_file) > 0; }, 10s));
        id = static_cast<std::uint32_t>(std::stoul(test::read_file(id_file)));
        return id;
    }

    test::ScopedEnv no_display_{"DISPLAY", nullptr};  // a fresh display, without a manager yet
    test::XvfbDisplay display_;
    test::ScopedEnv display_env_{"DISPLAY", display_.name().c_str()};
    test::TempDir temp_;
    std::optional<platform::Process> first_, second_;
    std::optional<test::WindowManager> window_manager_;
};

TEST_F(WindowFocusTest, WithoutAWindowManagerNothingIsFoundAndActivatingSaysWhy) {
    first_.emplace(start_client(temp_.path() / "first"));
    window_id(temp_.path() / "first");
    EXPECT_EQ(platform::process_has_window(first_->pid()), false);
    try {
        platform::activate_process_window(first_->pid());
        ADD_FAILURE() << "no window manager, yet activated";
    } catch (const platform::NoWindowManager& failure) {
        EXPECT_STREQ(failure.what(),
                     "Оконный менеджер не отвечает, поэтому переключиться на окно браузера нельзя. Откройте его вручную.");
    }
}

TEST_F(WindowFocusTest, TheProcessWindowBecomesTheActiveWindow) {
    if (test::find_program("openbox").empty()) GTEST_SKIP() << "openbox is not installed";
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->running()) << "openbox did not start";

    first_.emplace(start_client(temp_.path() / "first"));
    const std::uint32_t first_window = window_id(temp_.path() / "first");
    ASSERT_TRUE(test::wait_until([&] { return platform::process_has_window(first_->pid()) == true; }, 10s))
        << "the manager never listed the window";
    second_.emplace(start_client(temp_.path() / "second"));
    const std::uint32_t second_window = window_id(temp_.path() / "second");
    ASSERT_TRUE(test::wait_until([&] { return active_window() == second_window; }, 10s)) << "a new window gets the focus";

    EXPECT_EQ(platform::activate_process_window(first_->pid()), true);
    EXPECT_TRUE(test::wait_until([&] { return active_window() == first_window; }, 10s));

    // A process without a window of its own.
    auto lone = platform::Process::start({"sleep", "30"});
    EXPECT_EQ(platform::process_has_window(lone.pid()), false);
    EXPECT_EQ(platform::activate_process_window(lone.pid()), false);
    test::end_process(lone);
}

}  // namespace
}  // namespace bexlor
