// Times the DevTools relay against a direct connection, side by side in one run:
// - a `Runtime.evaluate` of `1+1`, one round trip at a time: through the API listener and a
//   browser's control channel, against the same browser program started with a port of its own
//   and reached directly (the baseline); p50 and p99 of each, and the relay's added p50;
// - round trips per second with many in flight at once, through the relay and directly;
// - from the browser's start to the first answer through each.
// Usage: devtools_relay_bench [round_trips=1000] [rounds=3]   (Debian's chromium, headless)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Boost 1.74's coroutine header uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "launch/devtools_channel.h"
#include "platform/process.h"
#include "remote/api_listener.h"
#include "test_support.h"

using namespace bexlor;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The index is share * n rounded down: of 3 values, 0.5 picks index 1 and 0.99 picks index 2. The
// cap is for a share of 1, which would point past the end. Needs at least one value.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Both sides get the same arguments except for the DevTools transport, so the transport is what
// differs. With port 0 Chromium picks a free port and writes it to DevToolsActivePort in its data
// directory. Each start needs a directory of its own, as a running Chromium claims the one it
// uses.
std::vector<std::string> browser_argv(const std::string& chromium, const std::filesystem::path& data, bool pipe) {
    std::vector<std::string> argv = {chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-dev-shm-usage", "--user-data-dir=" + data.string(),
                                     "--disable-blink-features=AutomationControlled"};
    argv.emplace_back(pipe ? "--remote-debugging-pipe" : "--remote-debugging-port=0");
    argv.emplace_back("about:blank");
    return argv;
}

/// A DevTools client on one page of the browser.
class Client {
public:
    // Returns only when a page is attached, so evaluate can be used right away. The URL must have
    // an explicit port and a path: the host part runs up to the first slash, and the digits after
    // its colon are the port. The connection always goes to IPv4 loopback; the host text serves
    // only the handshake.
    explicit Client(const std::string& url) : ws_(io_) {
        const std::string rest = url.substr(std::string("ws://").size());
        const std::string host = rest.substr(0, rest.find('/'));
        const int port = std::stoi(host.substr(host.find(':') + 1));
        beast::get_lowest_layer(ws_).connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        // Turns off Nagle's algorithm, which could hold back small commands and add its delay to
        // the round trips.
        beast::get_lowest_layer(ws_).set_option(asio::ip::tcp::no_delay(true));
        ws_.handshake(host, rest.substr(rest.find('/')));
        // Zero lifts Beast's limit on the size of a message.
        ws_.read_message_max(0);
        const Json targets = call({{"method", "Target.getTargets"}});
        std::string page;
        for (const Json& target : targets["result"]["targetInfos"]) {
            if (target["type"] == "page") page = target["targetId"];
        }
        // With `flatten` the page's session shares this WebSocket, and its commands are told apart
        // by a top-level sessionId, which evaluate adds. Without it they would have to be wrapped
        // in messages of the Target domain.
        session_ = call({{"method", "Target.attachToTarget"}, {"params", {{"targetId", page}, {"flatten", true}}}})
                       ["result"]["sessionId"];
    }

    // Takes the next answer as its own without comparing ids, so it may be used only while no
    // other command is in flight.
    Json call(Json message) {
        send(std::move(message));
        return receive();
    }
    void send(Json message) {
        message["id"] = ++id_;
        ws_.text(true);
        // The write blocks until the whole message is handed over, so the temporary string from
        // dump lives long enough.
        ws_.write(asio::buffer(message.dump()));
    }
    /// The next answer, skipping events.
    Json receive() {
        for (;;) {
            beast::flat_buffer buffer;
            ws_.read(buffer);
            Json message = Json::parse(beast::buffers_to_string(buffer.data()));
            // An answer repeats the id of its command, while an event has none. Which id it is
            // goes unchecked, so a caller with several commands in flight can only count answers.
            if (message.contains("id")) return message;
        }
    }
    Json evaluate() {
        return Json{{"method", "Runtime.evaluate"}, {"params", {{"expression", "1+1"}}}, {"sessionId", session_}};
    }

private:
    // Declared before the socket, which is built on it and must be destroyed first. Nothing runs
    // this context, because every call on the socket is synchronous.
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    std::string session_;
    int id_ = 0;
};

// Over a whole run `round_trips` holds one sample per command, while `per_second` and `ready` get
// one value per round.
struct Measured {
    std::vector<double> round_trips;
    std::vector<double> per_second;
    std::vector<double> ready;
};

// Measures latency first and throughput second on the same connection. The first loop leaves no
// command unanswered, which the counting in the second relies on.
void measure(Client& client, int round_trips, Measured& into) {
    for (int i = 0; i < round_trips; ++i) {
        const auto start = Clock::now();
        const Json answer = client.call(client.evaluate());
        into.round_trips.push_back(ms_between(start, Clock::now()));
        // Checked after the sample is taken, so it costs no measured time. The bench stops here
        // because an error answer would otherwise pass for a quick round trip.
        if (answer["result"]["result"]["value"] != 2) {
            std::fprintf(stderr, "unexpected answer: %s\n", answer.dump().c_str());
            std::exit(1);
        }
    }
    // Many in flight: the writer runs ahead by up to 100 commands.
    const auto start = Clock::now();
    // With 1000 round trips the first pass sends 100 commands; after that each answer makes room
    // for one more, until 1000 are sent and the rest are drained. The limit matters because the
    // same thread writes and reads: it bounds the answers that can pile up unread.
    int sent = 0, answered = 0;
    while (answered < round_trips) {
        while (sent < round_trips && sent - answered < 100) {
            client.send(client.evaluate());
            ++sent;
        }
        client.receive();
        ++answered;
    }
    // Milliseconds become seconds first: 1000 round trips in 250 ms are 4000 per second.
    into.per_second.push_back(round_trips / (ms_between(start, Clock::now()) / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::filesystem::path chromium = test::find_program("chromium");
    if (chromium.empty()) {
        std::fprintf(stderr, "Debian's chromium is not installed\n");
        return 1;
    }
    test::TempDir temp;
    Measured relayed, direct;
    // Each round runs both sides one after the other, so a slow change in the machine's load
    // reaches both and not just one.
    for (int round = 0; round < rounds; ++round) {
        // Through Bexlor: the browser's control channel and the API listener.
        {
            const auto started = Clock::now();
            // Process::start gets this object through the options, and only afterwards is it moved
            // into the DevToolsChannel. The start must therefore come first.
            platform::ControlChannel pipe;
            platform::ProcessOptions options;
            options.control_channel = &pipe;
            options.std_err = platform::StdStream::Discard;
            platform::Process browser = platform::Process::start(
                browser_argv(chromium.string(), temp / ("relay" + std::to_string(round)), true), options);
            auto channel = std::make_shared<launch::DevToolsChannel>(std::move(pipe));
            const std::string secret = channel->grant();
            // The first callback answers every plain HTTP request with 404, as the bench sends
            // none. The second hands out the shared channel when `admits` accepts what it is
            // given, and null otherwise. It refers to `channel` by reference, so the listener is
            // declared later and destroyed earlier.
            remote::ApiListener listener({[](remote::HttpRequest, std::function<void(remote::HttpResponse)> respond) {
                                              respond({404, "{}"});
                                          },
                                          [&](const std::string&, const std::string& given) {
                                              return channel->admits(given) ? channel : nullptr;
                                          }});
            std::string error;
            // Port 0 lets the system choose a free port, which is read back with listener.port()
            // for the URL.
            if (!listener.listen(0, error)) {
                std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
                return 1;
            }
            {
                // The block closes the client before its browser is killed. The ready time below
                // includes the handshake and the two calls the constructor makes to attach to the
                // page.
                Client client("ws://127.0.0.1:" + std::to_string(listener.port()) + "/devtools/p/" + secret);
                relayed.ready.push_back(ms_between(started, Clock::now()));
                measure(client, round_trips, relayed);
            }
            browser.kill();
            browser.wait(std::chrono::seconds(10));
        }
        // Directly, the baseline: the browser's own port.
        {
            const auto started = Clock::now();
            const std::filesystem::path data = temp / ("direct" + std::to_string(round));
            platform::ProcessOptions options;
            options.std_err = platform::StdStream::Discard;
            platform::Process browser = platform::Process::start(browser_argv(chromium.string(), data, false), options);
            std::string port, path;
            // Looks every 20 ms, for at least 6 s in all. The file is opened anew each time
            // because it may not exist yet. The path is its second line, so once it is there the
            // port has been read too.
            for (int i = 0; i < 300 && path.empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::ifstream in(data / "DevToolsActivePort");
                std::getline(in, port);
                std::getline(in, path);
            }
            if (path.empty()) {
                std::fprintf(stderr, "the browser published no port\n");
                return 1;
            }
            {
                Client client("ws://127.0.0.1:" + port + path);
                direct.ready.push_back(ms_between(started, Clock::now()));
                measure(client, round_trips, direct);
            }
            browser.kill();
            browser.wait(std::chrono::seconds(10));
        }
    }
    // The samples of all rounds are pooled before the percentiles are taken, so these are not
    // medians of each round's medians.
    const double relay_p50 = percentile(relayed.round_trips, 0.5), direct_p50 = percentile(direct.round_trips, 0.5);
    std::printf("round trip (Runtime.evaluate 1+1), %d x %d rounds:\n", round_trips, rounds);
    std::printf("  relayed  p50 %.3f ms  p99 %.3f ms\n", relay_p50, percentile(relayed.round_trips, 0.99));
    std::printf("  direct   p50 %.3f ms  p99 %.3f ms   (baseline)\n", direct_p50, percentile(direct.round_trips, 0.99));
    std::printf("  relay adds %.3f ms at p50 (ratio %.2f)\n", relay_p50 - direct_p50, relay_p50 / direct_p50);
    std::printf("round trips per second, up to 100 in flight: relayed %.0f, direct %.0f (ratio %.2f)\n",
                percentile(relayed.per_second, 0.5), percentile(direct.per_second, 0.5),
                percentile(relayed.per_second, 0.5) / percentile(direct.per_second, 0.5));
    std::printf("browser start to first answer: relayed %.0f ms, direct %.0f ms (ratio %.2f)\n",
                percentile(relayed.ready, 0.5), percentile(direct.ready, 0.5),
                percentile(relayed.ready, 0.5) / percentile(direct.ready, 0.5));
    return 0;
}
