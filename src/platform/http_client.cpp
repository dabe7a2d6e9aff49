/*
 * Runs one HTTP or HTTPS exchange per call on a fresh libcurl easy handle. http_perform sets the
 * options, then curl_easy_perform drives the transfer, or the multi loop in perform_stoppable when
 * the request has a live stop token. The callbacks share one Transfer on http_perform's stack:
 * on_header collects headers, and on_body shows them to the caller before it stores or passes on
 * the first bytes. The flags left there decide whether a curl error becomes a response or an
 * HttpError. Calls share the one-time libcurl setup and the test routing, which a mutex guards.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/curl_handles.h"
#include "platform/http_client_testing.h"
#include "platform/socket.h"

namespace bexlor::platform {

namespace {

std::mutex routing_mutex;
testing::HttpTestRouting routing;

void global_init() {
    static std::once_flag once;
    // call_once makes concurrent first requests wait until the setup is done, since libcurl needs
    // it before any handle is used.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, so bytes above 0x7F go
               // through unsigned char first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The result points into the argument's storage, so on_header copies it into strings before
// libcurl reuses its buffer.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Passed to the callbacks as their user pointer, so it must stay in place until the transfer ends.
// `request` is borrowed from http_perform's caller.
struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* curl = nullptr;
    HttpResponse response;
    bool headers_done = false;
    // Tells a caller's refusal or stop request apart from a real write error: libcurl reports
    // CURLE_WRITE_ERROR for both the body cap and a refusing callback.
    bool aborted_by_caller = false;
    // Body bytes accepted so far, whether stored or streamed; never more than max_body.
    std::size_t received = 0;
};

// Headers of every response in the exchange arrive here; a new status line starts a new set
// (a proxy's CONNECT answer, a 100 Continue), so only the final response's headers remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

// Reached from the first body chunk, and again from http_perform once the transfer is over. The
// flag keeps on_headers to one call, whichever comes first.
bool deliver_headers(Transfer& t) {
    if (t.headers_done) return true;
    t.headers_done = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (t.request->on_headers && !t.request->on_headers(t.response.status, t.response.headers)) {
        t.aborted_by_caller = true;
        return false;
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t total = size * count;
    if (!deliver_headers(*t)) return 0;
    // The min keeps the unsigned subtraction from wrapping. With max_body 10 and 8 bytes received,
    // a 5-byte chunk has room for 2: those are delivered, then the transfer is cut. A body of
    // exactly 10 bytes is not truncated, as only a further byte sets the flag.
    const std::size_t room = t->request->max_body - std::min(t->received, t->request->max_body);
    std::string_view chunk(data, std::min(total, room));
    t->received += chunk.size();
    if (!chunk.empty()) {
        if (t->request->on_body) {
            // Returning fewer bytes than were offered makes libcurl end the transfer with
            // CURLE_WRITE_ERROR.
            if (!t->request->on_body(chunk)) {
                t->aborted_by_caller = true;
                return 0;
            }
        } else {
            t->response.body.append(chunk);
        }
    }
    if (chunk.size() < total) {
        t->response.truncated = true;
        return 0;  // stop reading: the cap is reached
    }
    return total;
}

// Installed only when keep_going is set, so the call never meets an empty function. A nonzero
// result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->request->keep_going()) {
        t->aborted_by_caller = true;
        return 1;
    }
    return 0;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Resolve;
        // http_perform narrows this to Refused when the system's error number says so.
        case CURLE_COULDNT_CONNECT: return HttpErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return HttpErrorKind::Tls;
        case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::Aborted;
        default: return HttpErrorKind::Other;
    }
}

// The easy handle leaves the multi handle before either is cleaned up.
class MultiMembership {
public:
    MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
    ~MultiMembership() { curl_multi_remove_handle(multi_, easy_); }
    MultiMembership(const MultiMembership&) = delete;
    MultiMembership& operator=(const MultiMembership&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// curl_easy_perform notices an abort only when it next calls the progress callback, up to a
// second later while a server is silent; the multi loop is woken by the stop request itself.
CURLcode perform_stoppable(CURL* curl, const std::stop_token& stop, Transfer& transfer) {
    CurlMulti multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    MultiMembership membership(multi.get(), curl);
    // Declared last, so it is destroyed first: its destructor waits for a callback running on
    // another thread, and no wakeup can reach a freed multi handle.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (running != 0) {
        // Checked on each round. A wakeup sent between this check and the poll is not lost,
        // because libcurl then makes the next poll return at once.
        if (stop.stop_requested()) {
            transfer.aborted_by_caller = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        // Waits at most 1000 ms for activity, and not at all once the transfer is finished.
        if (code == CURLM_OK && running != 0) code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (code != CURLM_OK) return CURLE_FAILED_INIT;
    }
    // A running count of 0 says only that the transfer ended; its result comes from the DONE
    // message.
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
    }
    return CURLE_FAILED_INIT;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Searching from the back gives the last of several equal names.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (iequals(it->first, name)) return it->second;
    }
    return std::nullopt;
}

HttpResponse http_perform(const HttpRequest& request) {
    global_init();
    CurlEasy curl(curl_easy_init());
    if (!curl) throw HttpError(HttpErrorKind::Other, CURLE_FAILED_INIT, "curl_easy_init failed");
    CURL* c = curl.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.curl = c;

    // Stays empty when libcurl has no detailed message; the error path then falls back to
    // curl_easy_strerror.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would affect the whole process when
    // several threads make requests.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl reads a total timeout of 0 as no limit, but a connect timeout of 0 as its own
    // default.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host; the check above covers only its chain
    // of trust.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (request.keep_going) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    // An empty string turns off proxies from the environment. A given proxy is used for every
    // host: libcurl would otherwise let NO_PROXY/no_proxy send matching hosts around it.
    curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
    if (!request.proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (request.tunnel_only) {
        curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    }

    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // The size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so the
        // request's body must stay unchanged until the transfer ends. The option also selects POST
        // handling, but a custom verb still wins: a PUT with a body goes out as PUT.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }

    // libcurl keeps only a pointer to the list, so it must live until the transfer is over.
    // Appending returns the list's head, which the owner takes back after each release.
    CurlList header_list;
    // libcurl would otherwise add "Expect: 100-continue" to large bodies.
    header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    // Declared outside the locked block because the transfer still reads the list after it. The
    // lock covers only copying the routing, so a long request does not block
    // set_http_test_routing.
    CurlList connect_to;
    {
        std::lock_guard lock(routing_mutex);
        for (const auto& entry : routing.connect_to) {
            connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
        }
        if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        if (!routing.ca_file.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, routing.ca_file.c_str());
            curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, routing.ca_file.c_str());
        }
    }

    // A default stop token can never fire, so such requests take the simpler blocking call.
    CURLcode code = request.stop.stop_possible() ? perform_stoppable(c, request.stop, transfer) : curl_easy_perform(c);
    // Reaching the body cap is a success with a shortened body, though libcurl sees a failed
    // write. A caller's refusal stays an error.
    if (code == CURLE_WRITE_ERROR && transfer.response.truncated && !transfer.aborted_by_caller) {
        code = CURLE_OK;
    }
    if (code != CURLE_OK) {
        // A refusal in on_headers or on_body arrives here as a write error; recoding it makes
        // kind_of answer Aborted.
        if (transfer.aborted_by_caller) code = CURLE_ABORTED_BY_CALLBACK;
        std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        HttpErrorKind kind = kind_of(code);
        long os_error = 0;
        if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
            is_connection_refused(os_error)) {
            kind = HttpErrorKind::Refused;
        }
        TunnelAnswer tunnel;
        // The code is 0 when no proxy answered a CONNECT. A 407 is kept with its headers, while a
        // 200 followed by a failed TLS handshake resets the status to 0, since the tunnel did
        // open.
        if (curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel.status) == CURLE_OK &&
            tunnel.status != 0 && (tunnel.status < 200 || tunnel.status >= 300)) {
            // The header callback saw the proxy's answer to CONNECT last.
            tunnel.headers = std::move(transfer.response.headers);
        } else {
            tunnel.status = 0;
        }
        throw HttpError(kind, static_cast<int>(code), text, std::move(tunnel));
    }
    // A reply without a body never reached the body callback.
    if (!deliver_headers(transfer)) {
        throw HttpError(HttpErrorKind::Aborted, CURLE_ABORTED_BY_CALLBACK, "aborted by caller");
    }
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    // The URL text belongs to the curl handle, so it is copied before the handle is cleaned up on
    // return.
    if (effective) transfer.response.effective_url = effective;
    return std::move(transfer.response);
}

namespace testing {

void set_http_test_routing(HttpTestRouting value) {
    std::lock_guard lock(routing_mutex);
    routing = std::move(value);
}

}  // namespace testing

}  // namespace bexlor::platform
