/*
 * Pumps bytes between two sockets in one blocking loop until a side ends. For a plain request,
 * upstream's bytes first pass through a CloseAfterAnswer, which holds back and rewrites the
 * answer's heads; once it reports done, they are forwarded directly, as in a tunnel.
 */
#include "proxy/relay.h"

#include <memory>
#include <optional>
#include <string>

#include "proxy/proxy_bridge.h"
#include "proxy/response_head.h"

namespace bexlor::proxy {

namespace {

/// Passes what upstream sent while the answer's heads are still being rewritten; false when
/// upstream has closed.
bool pass_answer_heads(platform::Socket& upstream, platform::Socket& browser, CloseAfterAnswer& answer) {
    auto chunk = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    const std::size_t got = upstream.receive(chunk.get(), BUFFER_SIZE);
    std::string out;
    if (got == 0) {
        // Upstream closed in the middle of a head: the browser still gets the bytes held back so
        // far, before the false result ends the loop.
        out = answer.take_pending();
    } else {
        answer.feed(std::string_view(chunk.get(), got), out);
    }
    // `out` stays empty while a head is incomplete, so nothing is sent then.
    if (!out.empty()) browser.send_all(out);
    return got > 0;
}

}  // namespace

void relay(platform::Socket& browser, platform::Socket& upstream, AnswerHandling handling) noexcept {
    try {
        platform::StreamForwarder to_upstream;
        platform::StreamForwarder to_browser;
        std::optional<CloseAfterAnswer> answer;
        if (handling == AnswerHandling::CloseAfterAnswer) answer.emplace();
        for (;;) {
            // A wait that ends with neither side readable simply starts again.
            platform::PairReadiness ready = platform::wait_readable(browser, upstream, RELAY_WAKEUP);
            if (ready.exceptional) break;
            if (ready.first_readable && !to_upstream.forward(browser, upstream, BUFFER_SIZE)) break;
            if (ready.second_readable) {
                const bool open = answer && !answer->done() ? pass_answer_heads(upstream, browser, *answer)
                                                            : to_browser.forward(upstream, browser, BUFFER_SIZE);
                if (!open) break;
            }
        }
    } catch (...) {
        // A failed receive or send ends the pipe like a close does.
    }
    // Reached by each break and by the catch alike, for example when feed throws on a head beyond
    // HEADER_LIMIT.
    browser.shutdown_both();
    upstream.shutdown_both();
    browser.close();
    upstream.close();
}

}  // namespace bexlor::proxy
