#include "platform/atomic_file.h"

#include "platform/atomic_file_os.h"
#include "platform/private_files.h"

#include <cerrno>
#include <random>
#include <system_error>

namespace bexlor::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RANDOM_BYTES = 6;

std::string random_hex(std::size_t bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string out;
    for (std::size_t i = 0; i < bytes * 2; ++i) out += HEX[generator() & 15];
    return out;
}

fs::path temporary_path_for(const fs::path& target) {
    return target.parent_path() / (target.stem().string() + "_" + random_hex(RANDOM_BYTES) + ".tmp");
}

void write_through(const fs::path& target, std::string_view data, const fs::path& temp, bool exclusive,
                   FileAccess access) {
    if (!target.parent_path().empty()) create_private_directories(target.parent_path());
    std::error_code ec = os::write_and_sync(temp, data, exclusive, access == FileAccess::OwnerOnly);
    if (!ec) ec = os::replace(temp, target);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot write the file", target, ec);
    }
}

}  // namespace

void replace_file_atomically(const fs::path& target, std::string_view data, FileAccess access) {
    // A name collision is practically impossible, but an exclusive create must not fail on one.
    for (int attempt = 0;; ++attempt) {
        const fs::path temp = temporary_path_for(target);
        try {
            write_through(target, data, temp, true, access);
            return;
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists || attempt >= 3) throw;
        }
    }
}

void replace_file_atomically(const fs::path& target, std::string_view data, const fs::path& temp,
                             FileAccess access) {
    write_through(target, data, temp, false, access);
}

bool rename_if_absent(const fs::path& from, const fs::path& to) {
    const std::error_code ec = os::rename_no_replace(from, to);
    if (ec == std::errc::file_exists) return false;
    if (ec) throw fs::filesystem_error("cannot rename the file", from, to, ec);
    return true;
}

bool is_temporary_name_for(const fs::path& target, const fs::path& candidate) {
    const std::string name = candidate.filename().string();
    const std::string prefix = target.stem().string() + "_";
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != prefix.size() + RANDOM_BYTES * 2 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + RANDOM_BYTES * 2; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace bexlor::platform
