// The automation API in the window: the listener (Qt-free, on a thread of its own) hands each
// request to the router on the window's thread, where the profile commands live.
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "remote/api_listener.h"
#include "remote/automation_api.h"
#include "remote/devtools_grants.h"

namespace bexlor::app {

class AutomationServer final : public QObject {
    Q_OBJECT

public:
    AutomationServer(remote::ProfileCommands& commands, std::string token, QObject* parent = nullptr);
    ~AutomationServer() override;

    /// Listens on 127.0.0.1:`port` (0: any free port), in place of any earlier listening; false
    /// when it cannot, see error_text().
    bool listen(quint16 port);
    bool is_listening() const { return listener_ != nullptr; }
    quint16 port() const { return listener_ ? static_cast<quint16>(listener_->port()) : 0; }
    QString error_text() const { return error_; }

private:
    remote::DevToolsGrants grants_;
    remote::AutomationApi api_;
    std::unique_ptr<remote::ApiListener> listener_;
    QString error_;
};

}  // namespace bexlor::app
