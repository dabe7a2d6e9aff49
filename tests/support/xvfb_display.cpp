#include "xvfb_display.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "test_support.h"
#include "wait_until.h"

namespace bexlor::test {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        name_ = display;
        return;
    }
    auto xvfb = find_program("Xvfb");
    if (xvfb.empty()) return;
    // The server picks a free display number itself (tests run side by side) and writes it down
    // only once it accepts connections: a socket file alone exists before the server listens. It
    // must not reset when its last client leaves: a client connecting meanwhile (a window manager
    // starting while a test looks at the display) would fail to open it.
    const TempDir folder;
    const std::filesystem::path number_file = folder / "display";
    platform::ProcessOptions options;
    options.std_out = platform::StdStream::Discard;
    options.std_err = platform::StdStream::Discard;
    auto server = platform::Process::start(
        {"sh", "-c", "exec \"$0\" -displayfd 3 -noreset -screen 0 \"$2\" -nolisten tcp 3>\"$1\"", xvfb.string(),
         number_file.string(), screen},
        options);
    std::string number;
    wait_until(
        [&] {
            number = std::filesystem::exists(number_file) ? read_file(number_file) : std::string();
            return number.ends_with('\n') || server.poll().has_value();
        },
        std::chrono::seconds(20));
    if (number.ends_with('\n') && !server.poll()) {
        name_ = ":" + number.substr(0, number.size() - 1);
        server_.emplace(std::move(server));
        return;
    }
    end_process(server);
}

XvfbDisplay::~XvfbDisplay() {
    if (server_) end_process(*server_, true);
}

}  // namespace bexlor::test
