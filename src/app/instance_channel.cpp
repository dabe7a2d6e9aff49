/*
 * Answers requests that later starts of the program send over a local socket. A connection carries
 * one request line: accept() waits until it is complete, decodes it and passes it to answer(),
 * which raises the window, or finds the profile and starts or stops it. The reply ends the
 * connection. It may come long after the request, so sockets are held through guarded pointers.
 */
#include "app/instance_channel.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include "core/app_logging.h"

namespace bexlor::app {

namespace {

// A client that sends nothing useful is dropped after this.
constexpr int REQUEST_TIMEOUT_MS = 5000;
// Set on a socket once its request is taken or refused; from then on more data is ignored and the
// timeout no longer cuts it off.
constexpr const char* REQUEST_SEEN = "bexlorRequestSeen";

remote::LaunchOutcome failure(const std::string& code, const std::string& message) {
    return {false, code, message, {}};
}

// disconnectFromServer() lets unsent bytes go out before it closes, so the line is not cut short.
// The disconnected signal then deletes the socket, as set up in accept().
void reply(QLocalSocket* socket, const remote::LaunchOutcome& outcome) {
    const std::string line = remote::encode_outcome(outcome);
    socket->write(line.data(), static_cast<qint64>(line.size()));
    socket->flush();
    socket->disconnectFromServer();
}

}  // namespace

InstanceServer::InstanceServer(remote::ProfileCommands& commands, std::function<void()> raise, QObject* parent)
    : QObject(parent), commands_(commands), raise_(std::move(raise)) {
    // Has to be set before listen(), which creates the socket with these options.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const QString& name) {
    QLocalServer::removeServer(name);
    if (!server_.listen(name)) {
        get_logger("bexlor").warning("instance_socket_failed error=%s", server_.errorString().toStdString());
        return false;
    }
    return true;
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<QLocalSocket> guarded(socket);
        // The socket is the timer's context, so the timer ends with it. A request already seen is
        // left alone, as its start or stop may take longer than the timeout.
        QTimer::singleShot(REQUEST_TIMEOUT_MS, socket, [guarded] {
            if (guarded && !guarded->property(REQUEST_SEEN).toBool()) guarded->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, guarded] {
            if (!guarded || guarded->property(REQUEST_SEEN).toBool()) return;
            // A signal may bring only part of a line. The bytes stay buffered until the next one,
            // unless more than the allowed size has gathered without a line end.
            if (!guarded->canReadLine()) {
                if (guarded->bytesAvailable() > static_cast<qint64>(remote::MAX_INSTANCE_MESSAGE)) {
                    guarded->setProperty(REQUEST_SEEN, true);
                    reply(guarded, failure("bad_request", "Слишком длинный запрос."));
                }
                return;
            }
            guarded->setProperty(REQUEST_SEEN, true);
            const std::optional<remote::InstanceRequest> request =
                remote::decode_request(guarded->readLine().toStdString());
            if (!request) {
                reply(guarded, failure("bad_request", "Непонятный запрос."));
                return;
            }
            answer(guarded, *request);
        });
    }
}

void InstanceServer::answer(QLocalSocket* socket, const remote::InstanceRequest& request) {
    get_logger("bexlor").info("instance_request command=%s", request.command);
    if (request.command == "raise") {
        raise_();
        reply(socket, {true, {}, {}, {}});
        return;
    }
    remote::LaunchOutcome refused;
    const std::optional<std::string> id = remote::resolve_profile(commands_.list(), request.profile, refused);
    if (!id) {
        reply(socket, refused);
        return;
    }
    // The client may hang up before the start or stop ends. Its socket is then deleted, guarded
    // becomes null and the outcome is dropped.
    QPointer<QLocalSocket> guarded(socket);
    const auto done = [guarded](const remote::LaunchOutcome& outcome) {
        if (guarded) reply(guarded, outcome);
    };
    if (request.command == "start") {
        commands_.start(*id, {}, done);
    } else {
        commands_.stop(*id, done);
    }
}

}  // namespace bexlor::app
