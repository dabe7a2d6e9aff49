// A Windows client for the agent under Wine: the agent serves only processes of its own user,
// and a Linux program seen through Wine is not one. Opens a CONNECT tunnel through the agent,
// sends one plain request through it and prints everything that comes back.
//   tunnel_probe <agent port> <target host:port> <path>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/socket.h"

namespace {

using bexlor::platform::Socket;
using bexlor::platform::SocketError;

// What arrives before the peer closes or falls silent; a receive failure ends the text there.
std::size_t receive_some(Socket& socket, char* buffer, std::size_t size) {
    try {
        return socket.receive(buffer, size);
    } catch (const SocketError&) {
        return 0;
    }
}

bool send_all(Socket& socket, const std::string& text) {
    try {
        socket.send_all(text);
        return true;
    } catch (const SocketError&) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    constexpr std::chrono::milliseconds LIMIT(20000);
    Socket s;
    try {
        s = Socket::connect("127.0.0.1", std::atoi(argv[1]), LIMIT);
        s.set_timeout(LIMIT);
    } catch (const SocketError&) {
        return 3;
    }

    const std::string target = argv[2];
    if (!send_all(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return 4;
    // The tunnel's answer head ends before anything of the target arrives.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        if (receive_some(s, &c, 1) != 1) break;
        head.push_back(c);
    }
    std::fputs(head.c_str(), stdout);
    if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return 5;

    if (!send_all(s, std::string("GET ") + argv[3] + " HTTP/1.0\r\nHost: " + target + "\r\n\r\n")) return 4;
    char buffer[4096];
    for (std::size_t n; (n = receive_some(s, buffer, sizeof buffer)) > 0;) std::fwrite(buffer, 1, n, stdout);
    return 0;
}
