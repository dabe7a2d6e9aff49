// The running instance's local socket: a second start hands it --start-profile, --stop-profile
// or a plain "show yourself". Only this user can reach it: the name is the user's, the socket
// owner-only, and a client talks only to a socket its own user made.
#pragma once

#include <filesystem>
#include <functional>

#include <QLocalServer>
#include <QString>

#include "remote/profile_commands.h"
#include "remote/remote_arguments.h"

namespace bexlor::app {

/// The name the instance of this user listens on (a path in the user's private runtime directory
/// or `fallback_dir`; a per-user pipe name on Windows).
QString instance_server_name(const std::filesystem::path& fallback_dir);

class InstanceServer final : public QObject {
    Q_OBJECT

public:
    /// `raise` brings the window to the front.
    InstanceServer(remote::ProfileCommands& commands, std::function<void()> raise, QObject* parent = nullptr);

    /// Listens on `name`. Called while holding the single-instance guard, so a socket already
    /// there is one a crashed instance left: it is removed first.
    bool listen(const QString& name);
    QString error_text() const { return server_.errorString(); }

private:
    void accept();
    void answer(class QLocalSocket* socket, const remote::InstanceRequest& request);

    remote::ProfileCommands& commands_;
    std::function<void()> raise_;
    QLocalServer server_;
};

/// Sends one request to the running instance and waits for its answer (at most `timeout_ms`); a
/// socket of another user is never sent anything.
remote::LaunchOutcome send_to_running_instance(const QString& name, const remote::InstanceRequest& request,
                                               int timeout_ms);

}  // namespace bexlor::app
