// A Windows client for the agent under Wine: the agent serves only processes of its own user,
// and a Linux program seen through Wine is not one. Opens a CONNECT tunnel through the agent,
// sends one plain request through it and prints everything that comes back.
//   tunnel_probe <agent port> <target host:port> <path>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool send_all(SOCKET s, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const int n = ::send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 2;
    const DWORD limit_ms = 20000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) return 3;

    const std::string target = argv[2];
    if (!send_all(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return 4;
    // The tunnel's answer head ends before anything of the target arrives.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        if (::recv(s, &c, 1, 0) != 1) break;
        head.push_back(c);
    }
    std::fputs(head.c_str(), stdout);
    if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return 5;

    if (!send_all(s, std::string("GET ") + argv[3] + " HTTP/1.0\r\nHost: " + target + "\r\n\r\n")) return 4;
    char buffer[4096];
    for (int n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    ::closesocket(s);
    ::WSACleanup();
    return 0;
}
