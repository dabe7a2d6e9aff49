// One-time copy of the `data` directory that earlier versions kept beside the program.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_logging.h"
#include "core/app_paths.h"
#include "platform/os_support.h"
#include "platform/output_file.h"
#include "platform/utf8_path.h"

namespace bexlor::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK_SIZE = 65536;

fs::path marker_dir(const fs::path& data_root) { return data_root / ".migration"; }
fs::path marker_file(const fs::path& data_root) {
    return marker_dir(data_root) / (std::string(MIGRATION_NAME) + ".json");
}

/// The error a failed stream left behind, as a file-system error that names the file.
[[noreturn]] void fail_stream(const char* what, const fs::path& path) {
    int error = errno != 0 ? errno : EIO;
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::ifstream open_for_reading(const fs::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_stream("cannot open file", path);
    return in;
}

/// Reads up to one chunk; an empty result means the end of the file.
std::string_view read_chunk(std::ifstream& in, std::array<char, CHUNK_SIZE>& buffer, const fs::path& path) {
    errno = 0;
    in.read(buffer.data(), buffer.size());
    if (in.bad()) fail_stream("cannot read file", path);
    return std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    auto in_a = open_for_reading(a);
    auto in_b = open_for_reading(b);
    auto buffer_a = std::make_unique<std::array<char, CHUNK_SIZE>>();
    auto buffer_b = std::make_unique<std::array<char, CHUNK_SIZE>>();
    for (;;) {
        auto chunk_a = read_chunk(in_a, *buffer_a, a);
        auto chunk_b = read_chunk(in_b, *buffer_b, b);
        if (chunk_a != chunk_b) return false;
        if (chunk_a.empty()) return true;
    }
}

std::string random_suffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string suffix;
    auto value = generator();
    for (int i = 0; i < 12; ++i, value >>= 4) suffix += HEX[value & 0xF];
    return suffix;
}

/// Claims a fresh `.<name>.<random>.migration` beside `target`; never reuses a name that exists.
OutputFile create_temporary_beside(const fs::path& target) {
    for (int attempt = 0;; ++attempt) {
        auto name = "." + platform::path_to_utf8(target.filename()) + "." + random_suffix() + ".migration";
        try {
            return OutputFile::create_new(target.parent_path() / platform::path_from_utf8(name));
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists || attempt >= 16) throw;
        }
    }
}

/// Removes the temporary file unless it was renamed into place.
class TemporaryGuard {
public:
    explicit TemporaryGuard(fs::path path) : path_(std::move(path)) {}
    ~TemporaryGuard() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove(path_, ignored);
    }
    void release() { path_.clear(); }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;

private:
    fs::path path_;
};

/// Copies bytes, modification time and permission bits through a temporary file and one rename,
/// so the target is either absent or complete.
void copy_into_place(const fs::path& source, const fs::path& target) {
    fs::create_directories(target.parent_path());
    auto temporary = create_temporary_beside(target);
    TemporaryGuard guard(temporary.path());
    {
        auto in = open_for_reading(source);
        auto buffer = std::make_unique<std::array<char, CHUNK_SIZE>>();
        for (auto chunk = read_chunk(in, *buffer, source); !chunk.empty(); chunk = read_chunk(in, *buffer, source)) {
            temporary.write(chunk);
        }
    }
    auto temporary_path = temporary.path();
    temporary.commit();
    fs::last_write_time(temporary_path, fs::last_write_time(source));
    fs::permissions(temporary_path, fs::status(source).permissions(), fs::perm_options::replace);
    fs::rename(temporary_path, target);
    guard.release();
}

bool same_directory(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a) == fs::weakly_canonical(b);
}

std::string conflict_stamp(std::chrono::system_clock::time_point when) {
    std::tm local = os::local_time(std::chrono::system_clock::to_time_t(when));
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::string error_text(const std::exception& error) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) return fs_error->code().message();
    if (const auto* system_error = dynamic_cast<const std::system_error*>(&error)) return system_error->code().message();
    return error.what();
}

class MigrationRun {
public:
    MigrationRun(fs::path source, fs::path destination, Logger* logger, MigrationReport& report)
        : source_(std::move(source)),
          destination_(std::move(destination)),
          backup_root_(destination_ / "legacy-backups" / conflict_stamp(std::chrono::system_clock::now())),
          logger_(logger),
          report_(report) {}

    void run() {
        for (const auto& relative : collect_files()) migrate_file(relative);
    }

private:
    /// Every regular file under the source, sorted. Symbolic links are neither copied nor
    /// followed. A directory that cannot be listed is an error of its own, so the run never
    /// completes while part of the legacy data was not seen.
    std::vector<fs::path> collect_files() {
        std::vector<fs::path> files;
        std::vector<fs::path> pending{fs::path()};
        bool at_root = true;
        while (!pending.empty()) {
            fs::path relative = std::move(pending.back());
            pending.pop_back();
            try {
                for (const auto& entry : fs::directory_iterator(source_ / relative)) {
                    auto status = entry.symlink_status();
                    if (fs::is_directory(status)) {
                        pending.push_back(relative / entry.path().filename());
                    } else if (fs::is_regular_file(status)) {
                        files.push_back(relative / entry.path().filename());
                    }
                }
            } catch (const fs::filesystem_error&) {
                if (at_root) throw;  // the legacy directory itself cannot be read: nothing to go on
                record_failure(relative);
            }
            at_root = false;
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    void migrate_file(const fs::path& relative) {
        try {
            const auto source = source_ / relative;
            const auto target = destination_ / relative;
            // symlink_status: a dangling link at the destination is occupied, not free.
            if (!fs::exists(fs::symlink_status(target))) {
                copy_into_place(source, target);
                ++report_.copied;
            } else if (fs::is_regular_file(fs::status(target)) && same_bytes(source, target)) {
                ++report_.identical;
            } else {
                copy_into_place(source, backup_root_ / relative);
                ++report_.conflicts;
                if (logger_) logger_->warning("legacy_migration_conflict relative_path=%s", platform::generic_utf8(relative));
            }
        } catch (const std::exception&) {
            record_failure(relative);
        }
    }

    /// Called inside a catch block: records and logs the failure being handled.
    void record_failure(const fs::path& relative) {
        auto name = platform::generic_utf8(relative);
        try {
            throw;
        } catch (const std::exception& error) {
            report_.errors.push_back(name + ": " + error_text(error));
        }
        if (logger_) logger_->exception("legacy_migration_file_failed relative_path=%s", name);
    }

    fs::path source_;
    fs::path destination_;
    fs::path backup_root_;
    Logger* logger_;
    MigrationReport& report_;
};

void write_marker(const fs::path& destination, const MigrationReport& report) {
    fs::create_directories(marker_dir(destination));
    nlohmann::ordered_json marker;
    marker["source"] = report.source;
    marker["destination"] = report.destination;
    marker["copied"] = report.copied;
    marker["identical"] = report.identical;
    marker["conflicts"] = report.conflicts;
    marker["errors"] = report.errors;
    marker["already_completed"] = report.already_completed;
    marker["source_missing"] = report.source_missing;
    marker["migration"] = MIGRATION_NAME;
    marker["completed_at"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Paths that are not valid UTF-8 must not stop the marker from being written.
    auto text = marker.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    const auto temporary = marker_dir(destination) / (std::string(MIGRATION_NAME) + ".tmp");
    auto file = OutputFile::replace(temporary);
    file.write(text);
    file.commit();
    fs::rename(temporary, marker_file(destination));
}

}  // namespace

fs::path migration_marker_path() { return marker_file(user_data_dir()); }

MigrationReport migrate_legacy_data(const fs::path& source, const fs::path& destination, Logger* logger) {
    MigrationReport report;
    report.source = platform::path_to_utf8(source);
    report.destination = platform::path_to_utf8(destination);

    if (same_directory(source, destination) || fs::exists(marker_file(destination))) {
        report.already_completed = true;
        return report;
    }
    // A plain file called `data` is not a data directory of an earlier version.
    if (!fs::is_directory(source)) {
        report.source_missing = true;
        return report;
    }
    fs::create_directories(destination);

    MigrationRun(source, destination, logger, report).run();

    if (report.errors.empty()) write_marker(destination, report);
    if (logger) {
        logger->info("legacy_migration_complete copied=%s identical=%s conflicts=%s errors=%s", report.copied,
                     report.identical, report.conflicts, report.errors.size());
    }
    return report;
}

}  // namespace bexlor::app
