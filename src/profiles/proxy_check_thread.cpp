/*
 * Runs one proxy test on a worker thread and reports it through a single signal. run() makes a
 * temporary folder, hands the test the stop token that cancel() trips, and turns every outcome,
 * exceptions included, into the same five values.
 */
#include "profiles/proxy_check_thread.h"

#include <filesystem>

#include "launch/check_leftovers.h"
#include "launch/proxy_agent_launcher.h"
#include "profiles/storage.h"

namespace bexlor::profiles {

ProxyCheckThread::ProxyCheckThread(Record proxy_config, std::filesystem::path account_dir, bool find_type,
                                   QObject* parent)
    : QThread(parent), proxy_config_(std::move(proxy_config)), account_dir_(std::move(account_dir)), find_type_(find_type) {}

void ProxyCheckThread::run() {
    std::filesystem::path check_dir;
    bool ok = false;
    QString ip;
    qint64 latency = 0;
    QString error;
    QString found_type;
    try {
        check_dir = temporary_check_dir(account_dir_);
        launch::ProxyTestOptions options;
        options.agent.stop = stop_.get_token();
        options.find_type = find_type_;
        const launch::ProxyTestResult result =
            launch::test_profile_proxy(Record{{"proxy", proxy_config_}}, check_dir, options);
        ok = result.ok;
        ip = QString::fromStdString(result.external_ip);
        latency = result.latency_ms;
        error = QString::fromStdString(result.error);
        found_type = QString::fromStdString(result.found_type);
    } catch (const std::exception& failure) {
        // Reset, since `ok` may already be true when a later line of the try block throws.
        ok = false;
        ip.clear();
        latency = 0;
        error = QString::fromStdString(failure.what());
    } catch (...) {
        ok = false;
        ip.clear();
        latency = 0;
        error = "неизвестная ошибка";
    }
    // Cleanup comes before the signal, so it is over when the receiver hears of the result. The
    // path is still empty if making the folder threw.
    if (!check_dir.empty()) launch::remove_check_folders(check_dir);
    emit completed(ok, ip, latency, error, found_type);
}

}  // namespace bexlor::profiles
