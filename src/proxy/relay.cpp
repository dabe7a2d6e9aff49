#include "proxy/relay.h"

#include "proxy/proxy_bridge.h"

namespace bexlor::proxy {

void relay(platform::Socket& browser, platform::Socket& upstream) noexcept {
    try {
        platform::StreamForwarder to_upstream;
        platform::StreamForwarder to_browser;
        for (;;) {
            platform::PairReadiness ready = platform::wait_readable(browser, upstream, RELAY_WAKEUP);
            if (ready.exceptional) break;
            if (ready.first_readable && !to_upstream.forward(browser, upstream, BUFFER_SIZE)) break;
            if (ready.second_readable && !to_browser.forward(upstream, browser, BUFFER_SIZE)) break;
        }
    } catch (...) {
        // A failed receive or send ends the pipe like a close does.
    }
    browser.shutdown_both();
    upstream.shutdown_both();
    browser.close();
    upstream.close();
}

}  // namespace bexlor::proxy
