// A Windows parent for the agent under Wine, starting it as the launcher does: the arguments
// cross as UTF-16 and name files under a data root with a Cyrillic user name, and the agent sits
// in the kill-on-close job object, so it has to end when this process ends, however it ends.
//   agent_parent <agent.exe> <folder> <SOCKS5 port> <user> <password>
// Writes the agent's configuration under <folder>\Пользователь Анна\Bexlor\, starts the agent,
// prints the port from its ready file (once the configuration is gone) and the agent's process ID,
// then waits to be killed.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/utf8_path.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using bexlor::platform::path_from_utf8;
using bexlor::platform::path_to_utf8;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 64;
    try {
        const fs::path root = fs::path(argv[2]) / path_from_utf8("Пользователь Анна") / "Bexlor";
        fs::create_directories(root);
        const fs::path config = root / "agent-конфиг.json";
        const fs::path ready = root / "agent-готов.json";
        std::ofstream(config, std::ios::binary)
            << "{\"scheme\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": " << argv[3] << ", \"username\": \""
            << argv[4] << "\", \"password\": \"" << argv[5] << "\"}";

        bexlor::platform::ProcessOptions options;
        options.end_with_parent = true;
        options.std_out = bexlor::platform::StdStream::Discard;
        options.std_err = bexlor::platform::StdStream::Discard;
        auto agent = bexlor::platform::Process::start(
            {argv[1], "--proxy-agent", "--config", path_to_utf8(config), "--ready-file", path_to_utf8(ready),
             "--log-file", path_to_utf8(root / "agent.log")},
            options);

        std::string text;
        std::optional<int> ended;
        bexlor::test::wait_until(
            [&] {
                if ((ended = agent.poll())) return true;
                text = read_all(ready);
                return text.find('}') != std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100));
        if (ended) {
            std::printf("agent ended with %d\n", *ended);
            return 1;
        }
        const std::size_t at = text.find("\"listen_port\": ");
        if (at == std::string::npos) return 2;
        if (fs::exists(config)) return 3;  // the agent deletes it once read
        std::printf("port %d pid %ld\n", std::atoi(text.c_str() + at + 15), agent.pid());
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 4;
    }
    ::Sleep(120000);  // bounded: the test kills this process long before
    return 0;
}
