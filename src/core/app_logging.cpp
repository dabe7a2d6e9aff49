/*
 * Carries log calls from named loggers to their outputs and turns uncaught exceptions into log
 * records. A logger builds a record and passes it to its own handlers, then to its parent's; each
 * handler checks the level, runs its filters and writes the text. Messages are redacted by the
 * filter, failure text when the lines are built. Each logger's mutex guards its level and handler
 * list, while each output has its own mutex for writing. The terminate handler and the top-level
 * report depend on the hooks filled by install_exception_logging.
 */
#include "core/app_logging.h"

#include "platform/os_support.h"
#include "platform/thread.h"
#include "platform/utf8_path.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <regex>
#include <thread>


namespace bexlor::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LINE_END = os::CURRENT == os::Family::Windows ? "\r\n" : "\n";

struct RedactionRule {
    std::regex pattern;
    const char* replacement;
};

// The patterns are compiled once, on first use, and applied in list order, each to the result of
// the one before. In refresh_token=abc&x=1 only "abc" is replaced, because an unquoted value ends
// at "&".
const std::vector<RedactionRule>& redaction_rules() {
    static const auto flags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
    // A name that holds a secret: the authorization headers, and anything ending in one of
    // these words (proxy_password, refresh_token, client_secret, ...).
    static const std::string secret_name = R"([\w-]*(?:password|passwd|token|secret))";
    static const std::vector<RedactionRule> rules = {
        // A header's whole value, whatever its scheme and however many words it has.
        {std::regex(R"(\b((?:proxy-)?authorization)(\s*:\s*)[^\r\n]+)", flags), "$1$2<redacted>"},
        {std::regex(R"(\b((?:proxy-)?authorization)(\s*=\s*)(?:bearer\s+)?[^\s,;&]+)", flags), "$1$2<redacted>"},
        // JSON members: "name": "value", escapes included.
        {std::regex(R"((")" + secret_name + R"("\s*:\s*")(?:[^"\\]|\\.)*")", flags), "$1<redacted>\""},
        {std::regex(R"(\b()" + secret_name + R"(|cookie)(\s*[:=]\s*)([^\s,;&"']+))", flags), "$1$2<redacted>"},
        {std::regex(R"(\b(bearer)\s+[A-Za-z0-9._~+/=-]+)", flags), "$1 <redacted>"},
        // The user information of any URL, up to its last "@": a password may hold "@" or "/".
        {std::regex(R"(\b([a-z][a-z0-9+.-]*)://\S*@)", flags), "$1://<redacted>@"},
    };
    return rules;
}

// Most lines carry none of the words the rules look for; skip the regex work for them.
bool may_hold_credentials(std::string_view text) {
    // Lower case, to match the lowered copy below. A new rule needs its needle here too, or text
    // holding none of the others never reaches it; "passw" serves both password and passwd.
    static constexpr std::string_view needles[] = {"authorization", "token", "passw", "secret", "cookie", "bearer",
                                                   "://"};
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto needle : needles) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::string local_timestamp(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::system_clock::to_time_t(time);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    const std::tm tm = os::local_time(seconds);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s,%03d", buffer, static_cast<int>(millis));
    return out;
}

// The failure is redacted too: its text can carry a proxy URL with a password.
std::string failure_lines(const LogRecord& record) {
    if (!record.failure) return {};
    std::string out;
    out += LINE_END;
    out += redact_text(record.failure->type + ": " + record.failure->text);
    return out;
}

// Shared by the terminate handler and report_unhandled_exception. The logger is not owned, so it
// has to outlive every use of the hooks.
struct ExceptionHooks {
    Logger* logger = nullptr;
    std::thread::id main_thread;
    std::terminate_handler previous = nullptr;
};

ExceptionHooks& hooks() {
    static ExceptionHooks instance;
    return instance;
}

void write_default_report(std::exception_ptr error) {
    auto failure = describe_failure(error);
    std::cerr << "Unhandled exception: " << redact_text(failure.type + ": " + failure.text) << std::endl;
}

// std::terminate can be reached with no exception in flight; then nothing is logged. Control still
// goes on to the earlier handler, and abort() covers the case where there is none or it returns.
[[noreturn]] void terminate_with_log() {
    auto& h = hooks();
    if (auto error = std::current_exception(); error && h.logger) {
        if (std::this_thread::get_id() == h.main_thread) {
            h.logger->log_failure(LogLevel::Critical, error, "unhandled_exception");
        } else {
            h.logger->log_failure(LogLevel::Critical, error, "unhandled_thread_exception thread=%s",
                                  platform::current_thread_name());
        }
    }
    if (h.previous) h.previous();
    std::abort();
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "INFO";
}

FailureInfo describe_failure(std::exception_ptr error) {
    FailureInfo info{"unknown", ""};
    if (!error) return info;
    try {
        // Rethrowing gives access to the object behind the pointer, and catching by reference lets
        // typeid see its dynamic type: std::runtime_error("x") yields "std::runtime_error" and
        // "x".
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const char* mangled = typeid(e).name();
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        info.type = (status == 0 && demangled) ? demangled : mangled;
        std::free(demangled);
        info.text = e.what();
    } catch (...) {
        info.type = "unknown exception";
    }
    return info;
}

// A single pass, so a "%s" inside an argument is copied, not filled. "%s: 5%%" with "a" gives "a:
// 5%"; a "%s" beyond the last argument stays as written. Without arguments the text comes back
// untouched, so the writers can format an already filtered message again without changing it.
std::string format_message(std::string_view format, const std::vector<std::string>& args) {
    if (args.empty()) return std::string(format);
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 's' && next < args.size()) {
                out += args[next++];
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

std::string redact_text(std::string_view value) {
    if (!may_hold_credentials(value)) return std::string(value);
    std::string text(value);
    for (const auto& rule : redaction_rules()) {
        text = std::regex_replace(text, rule.pattern, rule.replacement);
    }
    return text;
}

// Formatting comes first so that a name in the format and a value in an argument, as in
// "token=%s", stand together when the rules run. Clearing the arguments keeps the raw values from
// the writers.
void SensitiveDataFilter::apply(LogRecord& record) const {
    record.message = redact_text(format_message(record.message, record.args));
    record.args.clear();
}

// The record is taken by value: filters rewrite this handler's copy, and the next handler starts
// again from the original message and arguments.
void LogHandler::handle(LogRecord record) {
    if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
    for (const auto& filter : filters_) filter.apply(record);
    write_record(record);
}

void StderrHandler::write_record(const LogRecord& record) {
    std::string line;
    if (layout_ == StderrLayout::TimeLevel) {
        line += local_timestamp(record.time);
        line += ' ';
    }
    line += level_name(record.level);
    line += ' ';
    if (layout_ == StderrLayout::LevelName) {
        line += record.logger;
        line += ' ';
    }
    line += format_message(record.message, record.args);
    line += failure_lines(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

RotatingFileHandler::RotatingFileHandler(fs::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

// Must not lock, because rotate() calls it with mutex_ held. size_ starts from what an existing
// file already holds, so the limit also counts text from earlier runs.
void RotatingFileHandler::open() {
    try {
        file_.emplace(OutputFile::append(path_));
    } catch (const fs::filesystem_error&) {
        throw std::runtime_error("cannot open log file " + platform::path_to_utf8(path_));
    }
    std::error_code ec;
    size_ = fs::file_size(path_, ec);
    if (ec) size_ = 0;
}

void RotatingFileHandler::close() {
    std::lock_guard lock(mutex_);
    file_.reset();
}

// Called with mutex_ held; file_ is reset directly because close() would lock the same mutex
// again. It is closed before the rename, which Windows can refuse for an open file.
void RotatingFileHandler::rotate() {
    file_.reset();
    auto backup = [this](int k) {
        fs::path name = path_;
        name += "." + std::to_string(k);
        return name;
    };
    std::error_code ec;
    if (backup_count_ > 0) {
        // Highest number first, so each rename moves into a freed slot. With backup_count_ 5, .4
        // replaces .5, then .3 becomes .4, down to .1 becoming .2; the current file then takes .1.
        for (int k = backup_count_ - 1; k >= 1; --k) {
            if (fs::exists(backup(k), ec)) {
                fs::remove(backup(k + 1), ec);
                fs::rename(backup(k), backup(k + 1), ec);
            }
        }
        fs::remove(backup(1), ec);
        fs::rename(path_, backup(1), ec);
    } else {
        fs::remove(path_, ec);
    }
    open();
}

void RotatingFileHandler::write_record(const LogRecord& record) {
    std::string line = local_timestamp(record.time);
    line += ' ';
    line += level_name(record.level);
    line += ' ';
    line += record.logger;
    line += ' ';
    line += format_message(record.message, record.args);
    line += failure_lines(record);
    line += LINE_END;

    std::lock_guard lock(mutex_);
    try {
        // Reaching the limit counts: with a limit of 1000, a 900-byte file rotates before a
        // 100-byte line. An empty file is not rotated, so a line longer than the limit is still
        // written whole.
        if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Logging error: %s\n", e.what());
    }
    // rotate() closes the file before reopening it, so a failed reopen leaves file_ empty and this
    // record is not written to the file.
    if (!file_) return;
    try {
        file_->write(line);
    } catch (const fs::filesystem_error&) {
        std::fprintf(stderr, "Logging error: cannot write to %s\n", platform::path_to_utf8(path_).c_str());
        return;
    }
    size_ += line.size();
}

std::shared_ptr<RotatingFileHandler> rotating_file_handler(const fs::path& path, std::uintmax_t max_bytes,
                                                           int backup_count) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    auto handler = std::make_shared<RotatingFileHandler>(path, max_bytes, backup_count);
    handler->add_filter(SensitiveDataFilter{});
    return handler;
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::set_level(std::optional<LogLevel> level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

// The nearest logger with a level of its own decides. Each mutex is released before the next is
// taken.
LogLevel Logger::effective_level() const {
    for (const Logger* logger = this; logger; logger = logger->parent_) {
        std::lock_guard lock(logger->mutex_);
        if (logger->level_) return *logger->level_;
    }
    return LogLevel::Warning;
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handlers() {
    std::vector<std::shared_ptr<LogHandler>> removed;
    {
        std::lock_guard lock(mutex_);
        removed.swap(handlers_);
    }
    for (auto& handler : removed) handler->close();
}

// Parents' levels are not consulted here; only their handlers' levels still count. The list is
// copied under the lock and used after it, so a slow write does not block add_handler, and the
// shared pointers keep a handler alive if it is removed meanwhile.
void Logger::log_record(LogRecord record) {
    for (Logger* logger = this; logger; logger = logger->parent_) {
        std::vector<std::shared_ptr<LogHandler>> handlers;
        {
            std::lock_guard lock(logger->mutex_);
            handlers = logger->handlers_;
        }
        for (auto& handler : handlers) handler->handle(record);
    }
}

LogRecord Logger::make_record(LogLevel level, std::string_view format, std::vector<std::string> args,
                              std::optional<FailureInfo> failure) const {
    LogRecord record;
    record.logger = name_;
    record.level = level;
    record.time = std::chrono::system_clock::now();
    record.message = std::string(format);
    record.args = std::move(args);
    record.failure = std::move(failure);
    return record;
}

// Each named logger is a direct child of root, dotted names included: the parent of "a.b" is root,
// not "a". Loggers are held by pointer and never removed, so returned references stay valid as the
// map grows.
Logger& get_logger(std::string_view name) {
    static std::mutex registry_mutex;
    static Logger root("root", nullptr);
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> registry;
    if (name.empty() || name == "root") return root;
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(name);
    if (it == registry.end()) {
        it = registry.emplace(std::string(name), std::make_unique<Logger>(std::string(name), &root)).first;
    }
    return *it->second;
}

// The calling thread is recorded as the main one. On a second call set_terminate returns
// terminate_with_log itself; keeping that as previous would make the handler call itself without
// end.
void install_exception_logging(Logger& logger) {
    auto& h = hooks();
    h.logger = &logger;
    h.main_thread = std::this_thread::get_id();
    std::terminate_handler previous = std::set_terminate(terminate_with_log);
    if (previous != terminate_with_log) h.previous = previous;
}

void report_unhandled_exception(std::exception_ptr error) {
    if (auto* logger = hooks().logger) logger->log_failure(LogLevel::Critical, error, "unhandled_exception");
    write_default_report(error);
}

}  // namespace bexlor::app
