#include "http_api.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "service_error.h"
#include "sqlite_handle.h"
#include "tokens.h"

namespace bexlor::account_service {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* REQUEST_ID = "X-Request-ID";
constexpr const char* API_PREFIX = "/api/v1/auth/";

using Endpoint = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&, const httplib::Request&)>;

std::string request_id(httplib::Response& res) {
    if (!res.has_header(REQUEST_ID)) res.set_header(REQUEST_ID, new_id());
    return res.get_header_value(REQUEST_ID);
}

void send_error(httplib::Response& res, const ServiceError& error) {
    std::string id = request_id(res);
    res.status = error.status();
    if (error.retry_after()) res.set_header("Retry-After", std::to_string(*error.retry_after()));
    res.set_content(error_envelope(error, id).dump(), JSON_TYPE);
}

/// An envelope for answers that no endpoint wrote: unknown paths, refused bodies, failures.
ServiceError generic_error(int status) {
    switch (status) {
    case 400:
        return ServiceError(400, "BAD_REQUEST", "Некорректный запрос.");
    case 404:
        return ServiceError(404, "NOT_FOUND", "Адрес не найден.");
    case 405:
        return ServiceError(405, "METHOD_NOT_ALLOWED", "Метод не поддерживается.");
    case 413:
        return ServiceError(413, "PAYLOAD_TOO_LARGE", "Слишком большой запрос.");
    case 414:
        return ServiceError(414, "URI_TOO_LONG", "Слишком длинный адрес запроса.");
    default:
        if (status >= 500) return ServiceError(status, "INTERNAL_ERROR", "Внутренняя ошибка сервера.");
        return ServiceError(status, "HTTP_ERROR", "Некорректный запрос.");
    }
}

/// The body, never more than `max_body` bytes of it in memory. httplib itself discards a body
/// whose declared length is over the limit, but would store a chunked body of any size. The rest
/// of an oversized body is read and dropped, so the connection stays in step and the client
/// gets its 413.
std::string read_body(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t max_body) {
    std::string body;
    bool too_large = req.get_header_value<std::uint64_t>("Content-Length") > max_body;
    bool complete = reader([&](const char* data, std::size_t length) {
        if (too_large || body.size() + length > max_body) {
            too_large = true;
            body.clear();
        } else {
            body.append(data, length);
        }
        return true;
    });
    if (too_large) throw generic_error(413);
    if (!complete) throw generic_error(400);
    return body;
}

nlohmann::ordered_json parse_body(const std::string& text) {
    auto body = nlohmann::ordered_json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        throw ServiceError(400, "INVALID_JSON", "Тело запроса не является корректным JSON.");
    }
    if (!body.is_object()) throw ServiceError(400, "INVALID_REQUEST", "Тело запроса должно быть объектом JSON.");
    return body;
}

/// What every endpoint shares: the body limit, the slots of requests worked on at once, and what
/// to do once the database's file is lost.
struct EndpointLimits {
    std::size_t max_body;
    std::shared_ptr<std::counting_semaphore<>> workers;
    std::function<void()> storage_lost;
};

/// Takes a worker slot for as long as it lives.
class WorkerSlot {
public:
    explicit WorkerSlot(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
    ~WorkerSlot() { slots_.release(); }
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

private:
    std::counting_semaphore<>& slots_;
};

httplib::Server::HandlerWithContentReader endpoint(Endpoint handler, int success_status, EndpointLimits limits) {
    return [handler = std::move(handler), success_status, limits](
               const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        request_id(res);
        try {
            auto body = parse_body(read_body(req, reader, limits.max_body));
            // The slot is taken once the request is in: a slow sender never holds one.
            WorkerSlot slot(*limits.workers);
            auto data = handler(body, req);
            res.status = success_status;
            res.set_content(success_envelope(std::move(data)).dump(), JSON_TYPE);
        } catch (const ServiceError& error) {
            send_error(res, error);
        } catch (const DatabaseFileLost& lost) {
            // Nothing written from now on would be kept: refuse, and end so a supervisor starts
            // the service again on the file that is there now.
            std::fprintf(stderr, "database_file_lost path=%s\n", lost.path().c_str());
            send_error(res, ServiceError(503, "STORAGE_UNAVAILABLE",
                                         "Хранилище аккаунтов недоступно: файл базы данных удалён или заменён. "
                                         "Сервис перезапускается, повторите запрос позже."));
            limits.storage_lost();
        }
    };
}

/// The token of "Authorization: Bearer <token>"; the scheme name is case-insensitive.
std::optional<std::string> bearer_token(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    constexpr std::string_view SCHEME = "bearer ";
    if (value.size() <= SCHEME.size()) return std::nullopt;
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != SCHEME[i]) return std::nullopt;
    }
    std::string token = value.substr(SCHEME.size());
    auto first = token.find_first_not_of(" \t");
    auto last = token.find_last_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    return token.substr(first, last - first + 1);
}

/// The path as it may appear in the log: short, and only harmless characters.
std::string loggable_path(const std::string& path) {
    std::string out;
    for (char c : path.substr(0, 80)) {
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.'
                          ? c
                          : '?');
    }
    return out;
}

}  // namespace

void install_api(httplib::Server& server, AccountService& service, const ServiceOptions& options,
                 std::function<void()> storage_lost) {
    // Requests are read on their connections' threads; only this many are worked on at once.
    const EndpointLimits limits{options.max_body, std::make_shared<std::counting_semaphore<>>(options.workers),
                                std::move(storage_lost)};
    server.set_payload_max_length(options.max_body);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    // Idle keep-alive connections hold a worker; let them go soon.
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(100);

    const std::string prefix = API_PREFIX;
    server.Post(prefix + "register", endpoint(
                                         [&service](const auto& body, const httplib::Request& req) {
                                             return service.register_account(body, req.remote_addr);
                                         },
                                         201, limits));
    server.Post(prefix + "login", endpoint(
                                      [&service](const auto& body, const httplib::Request& req) {
                                          return service.sign_in(body, req.remote_addr);
                                      },
                                      200, limits));
    server.Post(prefix + "refresh",
                endpoint([&service](const auto& body, const httplib::Request&) { return service.refresh(body); },
                         200, limits));
    server.Post(prefix + "logout", endpoint(
                                       [&service](const auto& body, const httplib::Request& req) {
                                           return service.sign_out(body, bearer_token(req));
                                       },
                                       200, limits));
    auto not_allowed = [](const httplib::Request&, httplib::Response& res) { send_error(res, generic_error(405)); };
    const std::string endpoints = prefix + "(register|login|refresh|logout)";
    server.Get(endpoints, not_allowed);
    server.Put(endpoints, not_allowed);
    server.Patch(endpoints, not_allowed);
    server.Delete(endpoints, not_allowed);

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) send_error(res, generic_error(res.status));
    });
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        std::fprintf(stderr, "request_failed path=%s error=%s\n", loggable_path(req.path).c_str(), what.c_str());
        send_error(res, generic_error(500));
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "request method=%s path=%s status=%d request_id=%s\n",
                     loggable_path(req.method).c_str(), loggable_path(req.path).c_str(), res.status,
                     res.get_header_value(REQUEST_ID).c_str());
    });
}

}  // namespace bexlor::account_service
