#include "app/automation_server.h"

#include <chrono>

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "core/app_logging.h"
#include "remote/devtools_port.h"

namespace bexlor::app {

namespace {

// A client gets this long to send its whole request; slow senders do not hold a slot.
constexpr int REQUEST_TIMEOUT_MS = 10000;
constexpr int MAX_CONNECTIONS = 32;
constexpr int DEVTOOLS_POLL_MS = 100;
constexpr std::chrono::seconds DEVTOOLS_WAIT{30};

void send(QTcpSocket* socket, const remote::HttpResponse& response) {
    const std::string bytes = remote::serialize_response(response);
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Handed to the system now rather than when the event loop next comes round.
    socket->flush();
    socket->disconnectFromHost();
}

void poll_devtools(const std::filesystem::path& dir, std::chrono::steady_clock::time_point deadline,
                   std::function<void(std::optional<std::string>)> done) {
    if (std::optional<std::string> url = remote::read_devtools_url(dir)) {
        done(std::move(url));
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        done(std::nullopt);
        return;
    }
    QTimer::singleShot(DEVTOOLS_POLL_MS, [dir, deadline, done = std::move(done)]() mutable {
        poll_devtools(dir, deadline, std::move(done));
    });
}

}  // namespace

void wait_for_devtools_url(const std::filesystem::path& user_data_dir,
                           std::function<void(std::optional<std::string>)> done) {
    poll_devtools(user_data_dir, std::chrono::steady_clock::now() + DEVTOOLS_WAIT, std::move(done));
}

AutomationServer::AutomationServer(remote::ProfileCommands& commands, std::string token, QObject* parent)
    : QObject(parent), api_(commands, std::move(token), wait_for_devtools_url) {
    connect(&server_, &QTcpServer::newConnection, this, &AutomationServer::accept);
}

bool AutomationServer::listen(quint16 port) {
    server_.close();
    if (!server_.listen(QHostAddress::LocalHost, port)) {
        get_logger("bexlor").warning("automation_api_listen_failed port=%s error=%s", port,
                                     server_.errorString().toStdString());
        return false;
    }
    get_logger("bexlor").info("automation_api_listening address=127.0.0.1:%s", server_.serverPort());
    return true;
}

void AutomationServer::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++open_connections_;
        // The answer goes out whole at once; nothing should wait for an acknowledgement first.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this] { --open_connections_; });
        if (open_connections_ > MAX_CONNECTIONS) {
            send(socket, remote::error_response(503, "busy", "Слишком много соединений."));
            continue;
        }
        QPointer<QTcpSocket> guarded(socket);
        auto buffer = std::make_shared<std::string>();
        auto handled = std::make_shared<bool>(false);
        QTimer::singleShot(REQUEST_TIMEOUT_MS, socket, [guarded, handled] {
            if (guarded && !*handled) guarded->abort();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, guarded, buffer, handled] {
            if (!guarded || *handled) return;
            const QByteArray bytes = guarded->readAll();
            buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            const remote::ParseResult parsed = remote::parse_http_request(*buffer);
            if (parsed.state == remote::ParseResult::State::Incomplete) return;
            *handled = true;
            if (parsed.state == remote::ParseResult::State::Invalid) {
                const char* code = parsed.status == 413 ? "body_too_large" : "bad_request";
                send(guarded, remote::error_response(parsed.status, code, "Неверный запрос: " + parsed.message));
                return;
            }
            api_.handle(parsed.request, [guarded](const remote::HttpResponse& response) {
                if (guarded) send(guarded, response);
            });
        });
    }
}

}  // namespace bexlor::app
