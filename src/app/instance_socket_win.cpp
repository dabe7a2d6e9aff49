// The instance socket on Windows: a named pipe whose name carries the user's name; the pipe's
// access list (QLocalServer::UserAccessOption) admits that user alone.
#include "app/instance_channel.h"

#include <windows.h>

#include <chrono>

#include <QLocalSocket>

namespace bexlor::app {

namespace {

// Applies to the connect and to the write separately; timeout_ms covers only the wait for the
// answer.
constexpr int CONNECT_TIMEOUT_MS = 2000;

}  // namespace

QString instance_server_name(const std::filesystem::path&) {
    wchar_t user[256] = {};
    DWORD size = 256;
    // The server and the client both build the name here, so they meet on the same pipe as long as
    // the call gives both the same result.
    const QString who = GetUserNameW(user, &size) != 0 ? QString::fromWCharArray(user) : QString("user");
    return QString("BexlorBrowser.Official.") + who;
}

remote::LaunchOutcome send_to_running_instance(const QString& name, const remote::InstanceRequest& request,
                                               int timeout_ms) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        return remote::no_instance_reached();
    }
    const std::string line = remote::encode_request(request);
    socket.write(line.data(), static_cast<qint64>(line.size()));
    socket.waitForBytesWritten(CONNECT_TIMEOUT_MS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() <= static_cast<qsizetype>(remote::MAX_INSTANCE_MESSAGE)) {
        // Worked out anew on each round, so an answer coming in pieces cannot stretch the wait: of
        // 5000 ms with 1200 gone, at most 3800 are left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return remote::instance_answer_late();
        }
        // A failed wait still falls through to the read when bytes are buffered. With none, a
        // closed connection ends the loop with what has come so far, and a mere timeout returns to
        // the deadline check.
        if (!socket.waitForReadyRead(static_cast<int>(left.count())) && socket.bytesAvailable() == 0) {
            if (socket.state() != QLocalSocket::ConnectedState) break;
            continue;
        }
        answer += socket.readAll();
    }
    return remote::decode_outcome(answer.toStdString());
}

}  // namespace bexlor::app
