// One HTTP(S) request on libcurl: no redirects followed, bounded time, bounded body,
// optional streaming of the body and an HTTP proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexlor::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;          // sent as given; add User-Agent here
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{15000};  // whole request, connect included
    /// e.g. "http://127.0.0.1:8080", used for every host whatever NO_PROXY says; empty: none
    /// (the environment's proxy variables are ignored either way).
    std::string proxy;
    /// Only opens the proxy's CONNECT tunnel to the URL's host and port (an http:// URL) and
    /// ends there: nothing is sent through it. A refused tunnel fails as any request does.
    bool tunnel_only = false;
    /// Reading stops once this many body bytes arrived; the response is then `truncated`.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    /// When set, body bytes go here instead of into the response; return false to abort
    /// (the request then fails with HttpErrorKind::Aborted).
    std::function<bool(std::string_view chunk)> on_body;
    /// Called once the status line and headers are in, before any body byte; return false to abort.
    std::function<bool(long status, const HttpHeaders& headers)> on_headers;
    /// Polled about once a second for as long as the request runs, waits for data included;
    /// return false to abort (HttpErrorKind::Aborted). Lets a caller cancel a silent transfer or
    /// bound it by inactivity rather than by `timeout`.
    std::function<bool()> keep_going;
    /// A stop request from another thread ends the request at once (HttpErrorKind::Aborted),
    /// even while it waits for a silent server.
    std::stop_token stop;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;          // in arrival order; names as sent
    std::string body;
    bool truncated = false;
    std::string effective_url;

    /// The last value of a header, names compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

/// `Refused`: the server's host turned the connection down; `Connect`: it could not be reached
/// otherwise (host or network unreachable).
enum class HttpErrorKind { Timeout, Resolve, Refused, Connect, Tls, Aborted, Other };

/// A proxy's refusal of a CONNECT tunnel: its status and headers.
struct TunnelAnswer {
    long status = 0;
    HttpHeaders headers;
};

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, int curl_code, const std::string& text, TunnelAnswer tunnel = {})
        : std::runtime_error(text), kind_(kind), curl_code_(curl_code), tunnel_(std::move(tunnel)) {}
    HttpErrorKind kind() const { return kind_; }
    int curl_code() const { return curl_code_; }
    /// Status 0 unless the request's proxy refused to open a tunnel.
    const TunnelAnswer& tunnel() const { return tunnel_; }

private:
    HttpErrorKind kind_;
    int curl_code_;
    TunnelAnswer tunnel_;
};

/// Performs the request. A reply of any status is a response; transport failures throw HttpError.
/// A redirect status is returned as it is, never followed.
HttpResponse http_perform(const HttpRequest& request);

}  // namespace bexlor::platform
