/*
 * Replaces a file's content by writing a temporary file beside the target, syncing it and renaming
 * it over the target, so a reader sees either the old content or the new. Both overloads go
 * through write_through; they differ in who picks the temporary name and whether the file must be
 * new. is_temporary_name_for recognises the generated names.
 */
#include "profiles/atomic_file.h"

#include "profiles/atomic_file_os.h"
#include "profiles/random_ids.h"

#include <cerrno>
#include <system_error>

namespace bexlor::profiles {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RANDOM_BYTES = 6;

fs::path temporary_path_for(const fs::path& target) {
    return target.parent_path() / (target.stem().string() + "_" + random_hex(RANDOM_BYTES) + ".tmp");
}

void write_through(const fs::path& target, std::string_view data, const fs::path& temp, bool exclusive) {
    std::error_code ec;
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (!target.parent_path().empty()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw fs::filesystem_error("cannot create the folder", target.parent_path(), ec);
    }
    ec = os::write_and_sync(temp, data, exclusive);
    // The rename runs only after a successful write and sync; otherwise a half-written file could
    // take the target's place.
    if (!ec) ec = os::replace(temp, target);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot write the file", target, ec);
    }
}

}  // namespace

void replace_file_atomically(const fs::path& target, std::string_view data) {
    // A name collision is practically impossible, but an exclusive create must not fail on one.
    for (int attempt = 0;; ++attempt) {
        const fs::path temp = temporary_path_for(target);
        try {
            write_through(target, data, temp, true);
            return;
        } catch (const fs::filesystem_error& error) {
            // Only a name collision is retried, with a fresh random name each time. Attempts 0 to
            // 2 may loop again, so the fourth failure is thrown.
            if (error.code() != std::errc::file_exists || attempt >= 3) throw;
        }
    }
}

void replace_file_atomically(const fs::path& target, std::string_view data, const fs::path& temp) {
    write_through(target, data, temp, false);
}

bool is_temporary_name_for(const fs::path& target, const fs::path& candidate) {
    const std::string name = candidate.filename().string();
    const std::string prefix = target.stem().string() + "_";
    constexpr std::string_view suffix = ".tmp";
    // For target `profiles.json` the prefix `profiles_` has 9 characters, so a match needs 9 + 12
    // + 4 = 25. This check also keeps the indexing below within the name.
    if (name.size() != prefix.size() + RANDOM_BYTES * 2 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + RANDOM_BYTES * 2; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace bexlor::profiles
