// One proxy test on a worker thread, for the profile dialog's automatic check.
#pragma once

#include <filesystem>
#include <stop_token>

#include <QString>
#include <QThread>

#include "profiles/list_file.h"

namespace bexlor::profiles {

class ProxyCheckThread : public QThread {
    Q_OBJECT

public:
    /// `proxy_config` is the config object to test (server, username, password); the check's
    /// working directory is made in `account_dir`. With `find_type` the line named no type and
    /// the check finds it (launch::ProxyTestOptions::find_type).
    ProxyCheckThread(Record proxy_config, std::filesystem::path account_dir, bool find_type = false,
                     QObject* parent = nullptr);

    /// Ends the check at once (its agent stopped, its folder removed); it completes as failed.
    void cancel() { stop_.request_stop(); }

signals:
    /// Emitted once per run; a failure of any kind arrives as ok == false with its message.
    /// `found_type` is "SOCKS5" or "HTTP" when the check found the type itself, else empty.
    void completed(bool ok, const QString& external_ip, qint64 latency_ms, const QString& error,
                   const QString& found_type);

protected:
    void run() override;

private:
    const Record proxy_config_;
    const std::filesystem::path account_dir_;
    const bool find_type_;
    std::stop_source stop_;
};

}  // namespace bexlor::profiles
