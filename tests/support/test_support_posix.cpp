// The POSIX side of the test helpers: loopback ports, the search path, the environment.
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.h"
#include "wait_until.h"

namespace bexlor::test {

namespace fs = std::filesystem;

int free_loopback_port() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads the choice back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("bind failed");
    }
    // The socket closes on return, which frees the port again, so the caller should bind it soon.
    return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    return wait_until(
        [port] {
            // Each try needs a new socket, because POSIX leaves a socket's state unspecified after
            // a failed connect.
            platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port));
            return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        },
        timeout);
}

fs::path find_program(std::string_view name) {
    std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Appended last, so a program found through PATH wins over one in the sbin folders.
    path_env += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::stringstream dirs(path_env);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // A shell reads an empty entry as the current directory; here it is skipped.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // Copied before the change below, since setenv may invalidate the pointer from getenv. had_
    // keeps a variable set to empty text apart from one that was not set.
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value, 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

bool running_under_wine() { return false; }

BlockedPath::BlockedPath(fs::path path) : path_(std::move(path)) {
    // The inner folder keeps path_ non-empty, so neither a plain remove nor a rename over it
    // succeeds. A regular file already at path_ makes this throw.
    fs::create_directories(path_ / "in-the-way");
}

BlockedPath::~BlockedPath() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace bexlor::test
