// The automation API's listener: HTTP/1.1 on 127.0.0.1 only, one request per connection, the
// parsing and routing in the Qt-free remote library.
#pragma once

#include <memory>
#include <string>

#include <QTcpServer>

#include "remote/automation_api.h"

namespace bexlor::app {

class AutomationServer final : public QObject {
    Q_OBJECT

public:
    AutomationServer(remote::ProfileCommands& commands, std::string token, QObject* parent = nullptr);

    /// Listens on 127.0.0.1:`port` (0: any free port); false when it cannot, see error_text().
    bool listen(quint16 port);
    void close() { server_.close(); }
    bool is_listening() const { return server_.isListening(); }
    quint16 port() const { return server_.serverPort(); }
    QString error_text() const { return server_.errorString(); }

private:
    void accept();

    remote::AutomationApi api_;
    QTcpServer server_;
    int open_connections_ = 0;
};

/// Waits on the event loop (never blocking it) for the browser's DevTools address.
void wait_for_devtools_url(const std::filesystem::path& user_data_dir, std::function<void(std::optional<std::string>)> done);

}  // namespace bexlor::app
