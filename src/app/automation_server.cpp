/*
 * Runs the automation API's listener for the window and connects it to the router. A request
 * arriving at the listener is queued to this object's thread and handled there by api_, while a
 * DevTools lookup is answered directly from grants_.
 */
#include "app/automation_server.h"

#include <QMetaObject>
#include <QPointer>

#include "core/app_logging.h"

namespace bexlor::app {

AutomationServer::AutomationServer(remote::ProfileCommands& commands, std::string token, QObject* parent)
    : QObject(parent), api_(commands, std::move(token), grants_) {}

AutomationServer::~AutomationServer() = default;

bool AutomationServer::listen(quint16 port) {
    // Dropped before the new attempt, so a failure below leaves is_listening() false and port() at
    // 0.
    listener_.reset();
    remote::ApiListenerHooks hooks;
    hooks.handle = [this](remote::HttpRequest request, std::function<void(remote::HttpResponse)> respond) {
        // The router and the profile commands belong to the window's thread.
        QMetaObject::invokeMethod(
            this,
            [this, request = std::move(request), respond = std::move(respond)] { api_.handle(request, respond); },
            Qt::QueuedConnection);
    };
    hooks.devtools = [this](const std::string& profile_id, const std::string& secret) {
        return grants_.find(profile_id, secret);
    };
    auto listener = std::make_unique<remote::ApiListener>(std::move(hooks));
    std::string error;
    if (!listener->listen(port, error)) {
        error_ = QString::fromStdString(error);
        get_logger("bexlor").warning("automation_api_listen_failed port=%s error=%s", port, error);
        return false;
    }
    // Stored only once it listens. The router is then told the port really bound, which differs
    // from the argument when that was 0.
    listener_ = std::move(listener);
    api_.set_port(listener_->port());
    get_logger("bexlor").info("automation_api_listening address=127.0.0.1:%s", listener_->port());
    return true;
}

}  // namespace bexlor::app
