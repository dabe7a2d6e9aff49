// Logging for both modes of the program: named loggers, output handlers with a
// credential-redacting filter, and the size-rotating log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/output_file.h"
#include "platform/utf8_path.h"

namespace bexlor::app {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(LogLevel level);

/// A failure attached to a record; written on the lines after it.
struct FailureInfo {
    std::string type;
    std::string text;
};

/// Describes the exception held by `error` (type name and what()).
FailureInfo describe_failure(std::exception_ptr error);

struct LogRecord {
    std::string logger;
    LogLevel level = LogLevel::Info;
    std::chrono::system_clock::time_point time;
    std::string message;            // may hold %s placeholders until a filter formats it
    std::vector<std::string> args;  // one per %s placeholder
    std::optional<FailureInfo> failure;
};

/// Fills each %s of `format` with the next argument; "%%" is a literal percent sign.
std::string format_message(std::string_view format, const std::vector<std::string>& args);

/// Blanks out credentials (authorization values, tokens, passwords, cookies, URL user info).
std::string redact_text(std::string_view value);

/// Formats a record's message with its arguments, redacts it, and drops the arguments.
/// Never drops a record.
class SensitiveDataFilter {
public:
    void apply(LogRecord& record) const;
};

/// An output. Each handler serialises its own writes.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    void handle(LogRecord record);
    void set_level(LogLevel level) { level_ = level; }
    void add_filter(SensitiveDataFilter filter) { filters_.push_back(filter); }
    virtual void close() {}

protected:
    virtual void write_record(const LogRecord& record) = 0;

private:
    LogLevel level_ = LogLevel::Debug;
    std::vector<SensitiveDataFilter> filters_;
};

/// What a standard-error line starts with: "LEVEL name message" (the desktop application), or
/// "date time,ms LEVEL message" (the agent).
enum class StderrLayout { LevelName, TimeLevel };

/// Writes one line per record to standard error.
class StderrHandler final : public LogHandler {
public:
    explicit StderrHandler(StderrLayout layout = StderrLayout::LevelName) : layout_(layout) {}

protected:
    void write_record(const LogRecord& record) override;

private:
    StderrLayout layout_;
    std::mutex mutex_;
};

/// Size-rotating log file: `path`, then `path.1` (newest) to `path.N` (oldest).
class RotatingFileHandler final : public LogHandler {
public:
    RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
    ~RotatingFileHandler() override;
    void close() override;
    const std::filesystem::path& path() const { return path_; }

protected:
    void write_record(const LogRecord& record) override;

private:
    void rotate();
    void open();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::mutex mutex_;
    std::optional<OutputFile> file_;
    std::uintmax_t size_ = 0;
};

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 5;

/// Creates the parent directories, opens the file for appending, attaches a
/// SensitiveDataFilter. Throws std::filesystem::filesystem_error / std::runtime_error.
std::shared_ptr<RotatingFileHandler> rotating_file_handler(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes = LOG_MAX_BYTES,
                                                           int backup_count = LOG_BACKUP_COUNT);

/// The text form of a log argument.
template <class T>
std::string to_log_arg(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return platform::path_to_utf8(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "True" : "False";
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

/// A named logger. `root` holds the handlers; named loggers pass their records to it.
class Logger {
public:
    const std::string& name() const { return name_; }
    void set_level(std::optional<LogLevel> level);
    LogLevel effective_level() const;
    bool enabled_for(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

    void add_handler(std::shared_ptr<LogHandler> handler);
    /// Detaches and closes every handler.
    void remove_handlers();

    void log_record(LogRecord record);

    template <class... A>
    void log(LogLevel level, std::string_view format, const A&... args) {
        if (enabled_for(level)) {
            log_record(make_record(level, format, {to_log_arg(args)...}, std::nullopt));
        }
    }
    /// Logs with the failure held by `error` attached.
    template <class... A>
    void log_failure(LogLevel level, std::exception_ptr error, std::string_view format, const A&... args) {
        if (enabled_for(level)) {
            log_record(make_record(level, format, {to_log_arg(args)...}, describe_failure(error)));
        }
    }
    template <class... A> void debug(std::string_view f, const A&... a) { log(LogLevel::Debug, f, a...); }
    template <class... A> void info(std::string_view f, const A&... a) { log(LogLevel::Info, f, a...); }
    template <class... A> void warning(std::string_view f, const A&... a) { log(LogLevel::Warning, f, a...); }
    template <class... A> void error(std::string_view f, const A&... a) { log(LogLevel::Error, f, a...); }
    template <class... A> void critical(std::string_view f, const A&... a) { log(LogLevel::Critical, f, a...); }
    /// ERROR with the exception currently being handled attached.
    template <class... A> void exception(std::string_view f, const A&... a) {
        log_failure(LogLevel::Error, std::current_exception(), f, a...);
    }

    explicit Logger(std::string name, Logger* parent);

private:
    LogRecord make_record(LogLevel level, std::string_view format, std::vector<std::string> args,
                          std::optional<FailureInfo> failure) const;

    std::string name_;
    Logger* parent_;
    mutable std::mutex mutex_;
    std::optional<LogLevel> level_;
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

/// The logger with this name; "" and "root" give the root logger (level WARNING until set).
Logger& get_logger(std::string_view name = "root");

/// Installs the hooks that log failures nothing else caught: "unhandled_exception" on the
/// main thread, "unhandled_thread_exception thread=%s" on other threads, both CRITICAL,
/// then hands the failure on to the handling installed before.
void install_exception_logging(Logger& logger);

/// Logs `error` as "unhandled_exception" (CRITICAL) with the logger given to
/// install_exception_logging, then writes it to standard error as the default handling would.
/// For top-level catch blocks: the entry point and the GUI event loop.
void report_unhandled_exception(std::exception_ptr error);

}  // namespace bexlor::app
