#include "proxy/agent_logging.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "app/app_logging.h"

namespace bexlor::proxy {

namespace {

std::tm local_time(std::time_t seconds) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

/// Standard error with the time first and no logger name.
class AgentStderrHandler final : public app::LogHandler {
protected:
    void write_record(const app::LogRecord& record) override {
        using namespace std::chrono;
        auto since_epoch = record.time.time_since_epoch();
        std::time_t seconds = system_clock::to_time_t(record.time);
        int millis = static_cast<int>(duration_cast<milliseconds>(since_epoch).count() % 1000);
        std::tm local = local_time(seconds);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

        std::string line = std::string(stamp) + "," + (millis < 100 ? (millis < 10 ? "00" : "0") : "") +
                           std::to_string(millis) + " " + std::string(app::level_name(record.level)) + " " +
                           app::format_message(record.message, record.args) + "\n";
        if (record.failure) line += record.failure->type + ": " + app::redact_text(record.failure->text) + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex mutex_;
};

}  // namespace

void configure_agent_logging(const std::filesystem::path& log_file) {
    app::Logger& root = app::get_logger("root");
    root.remove_handlers();
    root.set_level(app::LogLevel::Info);

    auto file = app::rotating_file_handler(log_file);
    file->set_level(app::LogLevel::Info);
    root.add_handler(file);

    auto console = std::make_shared<AgentStderrHandler>();
    console->set_level(app::LogLevel::Info);
    console->add_filter(app::SensitiveDataFilter{});
    root.add_handler(console);
}

}  // namespace bexlor::proxy
