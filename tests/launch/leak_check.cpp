// Starts a proxied profile the way the program does (the launcher's own code, the real agent, a
// SOCKS5 upstream with a password, Debian's chromium traced by strace) on a page that tries the
// known ways around a proxy, and reports every connection or datagram of the browser that did
// not go to its agent. scripts/leak-check runs it inside a network namespace of its own.
//
// Usage: bexlor-leak-check --stun HOST [--unprotected] [--keep DIR]
//   --stun         a local address (not loopback) where a STUN listener counts what arrives
//   --unprotected  undoes the launcher's preference write before the browser starts, to show
//                  that the check sees the leak the preferences close; exits 0 only if it does
// Exit status: 0 as expected, 1 otherwise, 77 when a needed program is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "fixed_icon_renderer.h"
#include "http_server.h"
#include "ip_echo_server.h"
#include "launch/native_browser.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "wait_until.h"
#include "xvfb_display.h"

using namespace bexlor;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr int STUN_PORT = 3478;

// Names under a reserved domain: nothing may ever resolve them, so any lookup shows up as a
// datagram to a name server in the trace.
std::string probe_page(const std::string& stun_host) {
    return R"(<!doctype html><html><head><title>leak probe</title>
<link rel="dns-prefetch" href="//dns-prefetch.leak-check.example">
<link rel="preconnect" href="https://preconnect.leak-check.example">
<link rel="prefetch" href="https://prefetch.leak-check.example/next">
</head><body><img src="https://image.leak-check.example/pixel.png" alt="">
<script>
const found = [];
async function gather() {
  const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:)" +
           stun_host + ":" + std::to_string(STUN_PORT) + R"('}]});
  pc.createDataChannel('probe');
  pc.onicecandidate = e => { if (e.candidate && e.candidate.candidate) found.push(e.candidate.candidate); };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 10000);
  });
  pc.close();
}
try { new WebSocket('wss://socket.leak-check.example/'); } catch (e) {}
// QUIC outside the browser's own connections, straight to an address.
try { new WebTransport('https://)" + stun_host + R"(:4433/').ready.catch(() => {}); } catch (e) {}
// Looking for screens to cast to starts the browser's local discovery (SSDP, mDNS).
try { new PresentationRequest('https://cast.leak-check.example/').getAvailability().catch(() => {}); } catch (e) {}
gather().catch(e => found.push('error: ' + e)).finally(() =>
  fetch('/report', {method: 'POST', body: JSON.stringify(found)}));
</script></body></html>)";
}

// Counts every datagram at the STUN address and answers binding requests with the sender's
// address, as a real STUN server on the internet would: that answer is the leak.
class StunListener {
public:
    explicit StunListener(const std::string& host) {
        fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(STUN_PORT);
        if (fd_.get() < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(STUN_PORT) + ": " +
                                     std::strerror(errno));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~StunListener() {
        stop_ = true;
        thread_.join();
    }
    int datagrams() const { return datagrams_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            unsigned char buffer[1500];
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const auto size = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                         &from_size);
            if (size < 0) continue;
            ++datagrams_;
            if (size < 20 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;
            unsigned char answer[32] = {0x01, 0x01, 0x00, 0x0c};
            std::memcpy(answer + 4, buffer + 4, 16);  // magic cookie and transaction id
            const unsigned char attribute[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
            std::memcpy(answer + 20, attribute, sizeof attribute);
            const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            answer[26] = static_cast<unsigned char>(port >> 8);
            answer[27] = static_cast<unsigned char>(port);
            const uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
            for (int i = 0; i < 4; ++i) answer[28 + i] = static_cast<unsigned char>(ip >> (24 - 8 * i));
            ::sendto(fd_.get(), answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), from_size);
        }
    }

    platform::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    std::thread thread_;
};

struct Leak {
    std::string what;  // "udp 10.0.0.2:3478", "tcp 192.0.2.1:443"
    int count = 0;
};

// One strace line of connect/sendto/sendmsg/sendmmsg with decoded descriptors (-yy). A TCP
// connection anywhere but the agent is a leak; so is any datagram a browser sends, since the
// agent carries none. Connecting a UDP socket sends nothing (the browser does it to learn its
// default route), so only what is then sent on it counts. Unix and netlink sockets stay local.
std::optional<std::string> leak_of(const std::string& line, const std::string& agent) {
    static const std::regex call(R"re(^\d+\s+(connect|sendto|sendmsg|sendmmsg)\(\d+<([A-Za-z0-9-]+):\[([^\]]*)\]>)re");
    static const std::regex inet4(R"re(sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\))re");
    static const std::regex inet6(R"re(sin6_port=htons\((\d+)\).*?inet_pton\(AF_INET6, "([^"]+)")re");
    std::smatch m;
    const bool decoded = std::regex_search(line, m, call);
    const std::string syscall = decoded ? m[1].str() : "";
    const std::string protocol = decoded ? m[2].str() : "unknown";
    const std::string endpoints = decoded ? m[3].str() : "";
    if (protocol.starts_with("UNIX") || protocol == "NETLINK") return std::nullopt;

    std::string destination;
    std::smatch a;
    if (std::regex_search(line, a, inet4)) {
        destination = a[2].str() + ":" + a[1].str();
    } else if (std::regex_search(line, a, inet6)) {
        destination = "[" + a[2].str() + "]:" + a[1].str();
    } else if (auto arrow = endpoints.find("->"); arrow != std::string::npos) {
        destination = endpoints.substr(arrow + 2);
    } else if (!decoded && line.find("AF_INET") == std::string::npos) {
        return std::nullopt;  // a call on a socket that is not an internet one
    }
    const bool udp = protocol.starts_with("UDP");
    const bool tcp = protocol.starts_with("TCP");
    if (udp && syscall == "connect") return std::nullopt;
    if (tcp && syscall == "connect" && destination == agent) return std::nullopt;
    if (tcp && syscall != "connect") return std::nullopt;  // data on a connection already judged
    if (destination.empty()) destination = "?";
    return (udp ? "udp " : tcp ? "tcp " : protocol + " ") + destination;
}

struct TraceSummary {
    std::vector<Leak> leaks;
    int agent_connections = 0;  // proof that the trace saw the browser's network at all
};

TraceSummary summarize_trace(const fs::path& trace, int agent_port) {
    const std::string agent = "127.0.0.1:" + std::to_string(agent_port);
    const std::string agent_address =
        "sin_port=htons(" + std::to_string(agent_port) + "), sin_addr=inet_addr(\"127.0.0.1\")";
    std::map<std::string, int> counts;
    TraceSummary summary;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (auto leak = leak_of(line, agent)) {
            ++counts[*leak];
        } else if (line.find(" connect(") != std::string::npos && line.find(agent_address) != std::string::npos) {
            ++summary.agent_connections;
        }
    }
    for (const auto& [what, count] : counts) summary.leaks.push_back({what, count});
    return summary;
}

void make_executable(const fs::path& path, const std::string& script) {
    test::write_file(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

int run(const std::string& stun_host, bool unprotected, const fs::path& keep) {
    for (const char* program : {"chromium", "strace", "microsocks", "openssl"}) {
        if (test::find_program(program).empty()) {
            std::printf("SKIP: %s is not installed\n", program);
            return 77;
        }
    }
    test::TempDir data;
    const fs::path work = keep.empty() ? data.path() : keep;
    fs::create_directories(work);
    test::ScopedEnv data_env("BEXLOR_DATA_DIR", work.c_str());
    test::XvfbDisplay display;
    if (display.name().empty()) {
        std::printf("SKIP: no X display and no Xvfb\n");
        return 77;
    }
    test::ScopedEnv display_env("DISPLAY", display.name().c_str());

    // The upstream proxy with a password, as a user's would be; its log names every connection.
    const int socks_port = test::free_loopback_port();
    const fs::path upstream_log = work / "upstream.log";
    auto upstream = platform::Process::start(
        {"sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", upstream_log.string(),
         test::find_program("microsocks").string(), "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u",
         "leak", "-P", "check-pass"});
    if (!test::wait_for_port(socks_port, 5s)) throw std::runtime_error("microsocks did not start");

    // The launch checks the external IP through the agent first.
    test::LocalIpEcho echo(work / "certs");

    StunListener stun(stun_host);
    httplib::Server page;
    std::mutex report_mutex;
    std::optional<std::string> report;
    page.Get("/probe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(probe_page(stun_host), "text/html");
    });
    // The agent passes later requests of a kept-alive connection on as the browser wrote them,
    // with the whole URL in the request line; a server must take that form too.
    page.Post(R"((http://[^/]+)?/report)", [&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(report_mutex);
        report = req.body;
    });
    const int page_port = page.bind_to_any_port("127.0.0.1");
    std::thread page_thread = test::serve_in_background(page);

    // The browser the launcher finds: Debian's chromium under strace. As root it needs
    // --no-sandbox; the probe page is opened beside the launcher's start page.
    const fs::path trace = work / "browser.trace";
    const std::string undo_protection =
        unprotected ? "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) rm -f \"${a#--user-data-dir=}/Default/"
                      "Preferences\";; esac; done\n"
                    : "";
    make_executable(work / "bin/chromium",
                    "#!/bin/sh\n" + undo_protection + "exec strace -f -qq --seccomp-bpf -yy -e "
                    "trace=connect,sendto,sendmsg,sendmmsg -o '" + trace.string() + "' '" +
                    test::find_program("chromium").string() + "' --no-sandbox \"$@\" http://127.0.0.1:" +
                    std::to_string(page_port) + "/probe\n");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    test::ScopedEnv path("PATH", ((work / "bin").string() + ":" + old_path).c_str());

    const json record{{"id", "leak0123456789abcdef0123456789ab"},
                      {"name", "Проверка утечек"},
                      {"proxy",
                       {{"server", "socks5://127.0.0.1:" + std::to_string(socks_port)},
                        {"username", "leak"},
                        {"password", "check-pass"}}}};
    const fs::path profile_dir = work / "profiles" / record["id"].get<std::string>();
    test::FixedIconRenderer renderer;
    auto launched = launch::launch_native_browser(record, profile_dir, renderer);
    auto& session = launched.session;
    const std::string agent = "127.0.0.1:" + std::to_string(session.local_proxy_port());

    test::wait_until(
        [&] {
            {
                std::lock_guard lock(report_mutex);
                if (report) return true;
            }
            return session.poll().has_value();
        },
        60s, 100ms);
    // Late datagrams (retransmissions, discovery) still count.
    std::this_thread::sleep_for(3s);
    session.terminate();
    page.stop();
    page_thread.join();
    upstream.kill();
    upstream.wait(5s);

    const std::string upstream_text = test::read_file(upstream_log);
    const bool page_through_agent =
        upstream_text.find("127.0.0.1:" + std::to_string(page_port)) != std::string::npos;
    const auto traced = summarize_trace(trace, session.local_proxy_port());
    const auto& leaks = traced.leaks;
    int leaked = 0;
    for (const auto& leak : leaks) leaked += leak.count;
    std::string candidates = report.value_or("(no report: the page did not finish)");

    std::printf("leak check, %s\n", unprotected ? "WITHOUT the preference write" : "as the launcher starts profiles");
    std::printf("  agent %s, upstream socks5 127.0.0.1:%d, page http://127.0.0.1:%d/probe, STUN %s:%d\n", agent.c_str(),
                socks_port, page_port, stun_host.c_str(), STUN_PORT);
    std::printf("  page loaded through the agent and the upstream: %s\n", page_through_agent ? "yes" : "NO");
    std::printf("  ICE candidates the page gathered: %s\n", candidates.c_str());
    std::printf("  datagrams that reached the STUN address: %d\n", stun.datagrams());
    std::printf("  connections of the browser to the agent (traced): %d\n", traced.agent_connections);
    std::printf("  connections and datagrams of the browser around the agent: %d\n", leaked);
    for (const auto& leak : leaks) std::printf("    %-40s x%d\n", leak.what.c_str(), leak.count);

    if (unprotected) {
        const bool seen = stun.datagrams() > 0 && leaked > 0;
        std::printf("%s\n", seen ? "OK: without the preference the leak is seen, so the check can fail"
                                 : "FAIL: the leak the preference closes was not seen; the check proves nothing");
        return seen ? 0 : 1;
    }
    const bool clean = page_through_agent && report.has_value() && traced.agent_connections > 0 &&
                       stun.datagrams() == 0 && leaked == 0;
    std::printf("%s\n", clean ? "OK: nothing went around the agent" : "FAIL");
    return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stun_host;
    bool unprotected = false;
    fs::path keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stun" && i + 1 < argc) {
            stun_host = argv[++i];
        } else if (arg == "--unprotected") {
            unprotected = true;
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s --stun HOST [--unprotected] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    if (stun_host.empty()) {
        std::fprintf(stderr, "usage: %s --stun HOST [--unprotected] [--keep DIR]\n", argv[0]);
        return 2;
    }
    try {
        return run(stun_host, unprotected, keep);
    } catch (const std::exception& e) {
        std::printf("FAIL: %s\n", e.what());
        return 1;
    }
}
