#include "xvfb_display.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support.h"
#include "wait_until.h"

namespace bexlor::test {
namespace {

// The X server writes its pid into the lock file it creates exclusively.
long lock_owner(const std::filesystem::path& lock) {
    std::ifstream in(lock);
    long pid = 0;
    in >> pid;
    return in ? pid : 0;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        name_ = display;
        return;
    }
    auto xvfb = find_program("Xvfb");
    if (xvfb.empty()) return;
    for (int number = 90; number < 140; ++number) {
        const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const std::filesystem::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
        platform::ProcessOptions options;
        options.std_out = platform::StdStream::Discard;
        options.std_err = platform::StdStream::Discard;
        auto server = platform::Process::start(
            {xvfb.string(), ":" + std::to_string(number), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            options);
        wait_until([&] { return std::filesystem::exists(socket) || server.poll(); }, std::chrono::seconds(5));
        // Tests run in parallel: when two servers start on one number, the lock names the winner,
        // and the loser must not think the display is its own (it would stop the other's at the end).
        if (std::filesystem::exists(socket) && !server.poll() && lock_owner(lock) == server.pid()) {
            name_ = ":" + std::to_string(number);
            server_.emplace(std::move(server));
            return;
        }
        server.kill();
        server.wait(std::chrono::seconds(5));
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (!server_) return;
    server_->terminate();
    try {
        server_->wait(std::chrono::seconds(5));
    } catch (...) {
        server_->kill();
    }
}

}  // namespace bexlor::test
